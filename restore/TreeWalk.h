// TreeWalk: a depth-first walk of a tree of items with a stack of its own instead of recursion,
// for trees as deep as a server listing makes them. Runs on the caller's thread.
#pragma once

#include <QList>
#include <QStandardItem>

#include <utility>

// The first-column children of a standard item that are Item, read as the walk steps: a row
// added or removed while the walk is below the item is seen at the next step.
template <typename Item>
class ChildRows
{
public:
    explicit ChildRows(QStandardItem *parent) : parentItem(parent) {}
    qsizetype size() const { return parentItem->rowCount(); }
    Item *at(qsizetype row) const
    {
        return dynamic_cast<Item *>(parentItem->child(int(row), 0));
    }

private:
    QStandardItem *parentItem;
};

// Walks the tree below top depth first. Each node gone into is a level holding its state and
// its children; top is gone into with topState.
// - children(node): the node's children, anything with size() and at(i), taken when the node is
//   gone into and stepped through one at a time; a null child is passed over.
// - enter(child, parentNode, parentState, childState): visits a child before anything below it
//   and returns the node to go into with childState, or null to go on with its next sibling.
// - leave(node, state, parentState): after everything below a node gone into, once its level is
//   gone; parentState is null for top.
template <typename Node, typename State, typename Children, typename Enter, typename Leave>
void walkDepthFirst(Node top, State topState, Children children, Enter enter, Leave leave)
{
    using ChildList = decltype(children(top));
    struct Level
    {
        Node node;
        State state;
        ChildList children;
        qsizetype next;
    };
    QList<Level> levels;
    levels.append(Level {top, std::move(topState), children(top), 0});
    while (!levels.isEmpty()) {
        Level &level = levels.last();
        if (level.next < level.children.size()) {
            const auto child = level.children.at(level.next++);
            if (!child)
                continue;
            State childState {};
            if (const Node node = enter(child, level.node, level.state, childState))
                levels.append(Level {node, std::move(childState), children(node), 0});
            continue;
        }
        const Node node = level.node;
        State state = std::move(level.state);
        levels.removeLast();
        leave(node, state, levels.isEmpty() ? nullptr : &levels.last().state);
    }
}

// The walk with nothing to do on leaving a node.
template <typename Node, typename State, typename Children, typename Enter>
void walkDepthFirst(Node top, State topState, Children children, Enter enter)
{
    walkDepthFirst(top, std::move(topState), children, enter, [](Node, State &, State *) {});
}

// The walk with no state per level: enter(child, parentNode).
template <typename Node, typename Children, typename Enter>
void walkDepthFirst(Node top, Children children, Enter enter)
{
    struct None
    {
    };
    walkDepthFirst(top, None {}, children,
                   [&enter](const auto &child, Node parent, None &, None &) {
                       return enter(child, parent);
                   });
}
