#pragma once

#include <sys/types.h>

#include <mutex>
#include <set>
#include <string>
#include <utility>
#include <vector>

namespace tamrel {

// The files a run reads, known by device and inode, so that a run whose outputs would replace
// one of them is refused whichever names, hard links or symbolic links lead there. Each input
// is looked at once, when the first output that exists is checked: a run of thousands of
// images checks every output of every image against all of them, which looking at each input
// again for each output made take time that grew with the square of the images. An input that
// cannot be looked at then (its reading reports that) is no conflict. Safe to use from several
// threads at once.
class RunInputs {
  public:
    explicit RunInputs(std::vector<std::string> paths) : paths(std::move(paths)) {}
    RunInputs(const RunInputs&) = delete;
    RunInputs& operator=(const RunInputs&) = delete;

    // Throws FileError naming the first of `outputs` that is the same file as one of the
    // inputs; an output that does not exist yet is no conflict. Call it before anything is
    // written.
    void refuseAsOutputs(const std::vector<std::string>& outputs) const;

  private:
    std::vector<std::string> paths;
    mutable std::once_flag looked;
    mutable std::set<std::pair<dev_t, ino_t>> files;
};

}  // namespace tamrel
