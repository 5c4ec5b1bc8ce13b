// TreeWalk: a depth-first walk of a tree of items with a stack of its own instead of recursion,
// for trees as deep as a server listing makes them. Runs on the caller's thread.
#pragma once

#include <QList>
#include <QStandardItem>

#include <functional>
#include <type_traits>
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

// What a walk without a state per level keeps at each level.
struct NoLevelState
{
};

// A depth-first walk of the tree below a top node. Each node gone into is a level that holds
// its state and its children. Set what happens at a node, then run:
//   DepthFirstWalk<DirectoryItem *, QList<DirectoryItem *>, bool> walk;
//   walk.children = ...; walk.enter = ...; walk.run(top, topState);
template <typename Node, typename Children, typename State = NoLevelState>
struct DepthFirstWalk
{
    static constexpr bool kHasState = !std::is_same_v<State, NoLevelState>;
    using Child = std::decay_t<decltype(std::declval<const Children &>().at(0))>;
    using Enter = std::conditional_t<
        kHasState,
        std::function<Node(Child child, Node parent, const State &parentState, State &childState)>,
        std::function<Node(Child child, Node parent)>>;

    // The node's children, anything with size() and at(i), taken when the node is gone into and
    // stepped through one at a time; a null child is passed over.
    std::function<Children(Node node)> children;
    // Visits a child before anything below it and returns the node to go into, or null to go on
    // with its next sibling. With a state, the level gone into starts with childState as left here.
    Enter enter;
    // Optional: after everything below a node gone into, once its level is gone; parentState is
    // null for top.
    std::function<void(Node node, State &state, State *parentState)> leave;

    void run(Node top, State topState = State()) const
    {
        struct Level
        {
            Node node;
            State state;
            Children children;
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
                Node node;
                if constexpr (kHasState)
                    node = enter(child, level.node, level.state, childState);
                else
                    node = enter(child, level.node);
                if (node)
                    levels.append(Level {node, std::move(childState), children(node), 0});
                continue;
            }
            const Node node = level.node;
            State state = std::move(level.state);
            levels.removeLast();
            if (leave)
                leave(node, state, levels.isEmpty() ? nullptr : &levels.last().state);
        }
    }
};
