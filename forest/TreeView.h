#pragma once

#include <cstddef>
#include <memory>
#include <vector>

#include "forest/RandomizedTree.h"

namespace tamrel {

// The trees of a forest as something to read: each element is a pointer to a const root, so
// nothing reached through the view can change a tree. The view refers to the forest's own list
// and is valid as long as the forest is not changed.
class TreeView {
  public:
    using Trees = std::vector<std::unique_ptr<RandomizedTree>>;

    class Iterator {
      public:
        explicit Iterator(Trees::const_iterator at) : at(at) {}
        const RandomizedTree* operator*() const { return at->get(); }
        Iterator& operator++() {
            ++at;
            return *this;
        }
        bool operator==(const Iterator& other) const { return at == other.at; }
        bool operator!=(const Iterator& other) const { return at != other.at; }

      private:
        Trees::const_iterator at;
    };

    explicit TreeView(const Trees& trees) : trees(&trees) {}

    std::size_t size() const { return trees->size(); }
    bool empty() const { return trees->empty(); }
    const RandomizedTree* operator[](std::size_t index) const { return (*trees)[index].get(); }
    Iterator begin() const { return Iterator(trees->begin()); }
    Iterator end() const { return Iterator(trees->end()); }

  private:
    const Trees* trees;
};

}  // namespace tamrel
