// The output folder of a capture. The tool writes only files whose names it
// makes itself, directly inside this folder.
#pragma once

#include <filesystem>
#include <string>

#include "tools/quorvan/pictures.h"

namespace quorvan {

class OutputFolder {
public:
    // Creates the folder (and its parents) when missing; throws when the path
    // exists but is no folder or cannot be created.
    explicit OutputFolder(const std::filesystem::path &path);

    // Writes one file. `name` must be a plain file name (no separators, not
    // "." or ".."). A symbolic link in its place is replaced, never followed.
    void write(const std::string &name, const Bytes &bytes) const;

    const std::filesystem::path &path() const { return path_; }

private:
    std::filesystem::path path_;
};

// True for names made of letters, digits, '-', '_' and '.', not starting with '.'.
bool IsPlainFileName(const std::string &name);

} // namespace quorvan
