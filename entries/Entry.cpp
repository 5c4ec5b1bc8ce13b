// Entry: the fields and accessors shared by every node of the server entry tree.

#include "Entry.h"

Entry::~Entry() = default;

void Entry::setParent(Entry *parent) { parentEntry = parent; }
Entry *Entry::parent() const { return parentEntry; }
Entry *Entry::root() const { return rootEntry; }
void Entry::setRoot(Entry *root) { rootEntry = root; }
QString Entry::name() const { return entryName; }
void Entry::setName(const QString &name) { entryName = name; }
void Entry::setExcluded(bool excluded) { this->excluded = excluded; }
bool Entry::isExcluded() const { return excluded; }
