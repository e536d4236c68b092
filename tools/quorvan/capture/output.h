// The output folder of a capture. The tool writes only files whose names it
// makes itself, directly inside this folder, each under a temporary name
// first and renamed when whole, so that no half-written file ever stands
// under its final name.
#pragma once

#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "tools/quorvan/pictures/pictures.h"

namespace quorvan {

class OutputFolder {
public:
    // Creates the folder (and its parents) when missing; throws when the path
    // exists but is no folder or cannot be created, with the system's reason.
    explicit OutputFolder(const std::filesystem::path &path);

    // Writes a small file and removes it again, so that a folder the tool
    // cannot write to is found before the sensor is touched. Throws with the
    // system's reason (permission denied, read-only file system, no space).
    void probe() const;

    // Writes one file: to a temporary name beside it, then renamed. `name`
    // must be a plain file name (no separators, not "." or ".."). A symbolic
    // link in its place is replaced, never followed. Thread-safe for
    // distinct names.
    void write(const std::string &name, const Bytes &bytes) const;
    void write(const std::string &name, const std::string &text) const;

    // Names of files in the folder that an earlier capture wrote (pictures,
    // frames.csv, capture.json, and temporary files a killed run left).
    std::vector<std::string> earlierRun() const;
    // Removes them (for --overwrite); throws with the system's reason.
    void removeEarlierRun() const;

    const std::filesystem::path &path() const { return path_; }

    // Removes the folders this object created (the folder and the parents it
    // made) as long as they are empty, deepest first: a run that wrote
    // nothing leaves no folder that looks like a capture. A folder that was
    // there before, or that holds anything, stays. True when the folder is gone.
    bool removeIfNothingWritten() const;

private:
    std::filesystem::path path_;
    std::vector<std::filesystem::path> created_; // outermost first
};

// A file written piece by piece, under its temporary name in the folder,
// and renamed when whole (commit), as OutputFolder::write writes one at
// once: the records of a long capture go to disk as they come. Not
// committed, the temporary goes with the object.
class StreamedFile {
public:
    // Throws, as write() does, when the file cannot be made.
    StreamedFile(const OutputFolder &folder, const std::string &name);
    ~StreamedFile();
    StreamedFile(const StreamedFile &) = delete;
    StreamedFile &operator=(const StreamedFile &) = delete;

    // Throws with the system's reason (no space, file too large); the file
    // is then given up, its temporary removed.
    void append(const std::string &text);
    // Flushed, closed and renamed to its name; throws as append().
    void commit();

private:
    [[noreturn]] void giveUp(int error);

    std::filesystem::path file_, temporary_;
    std::FILE *f_ = nullptr;
};

// True for names made of letters, digits, '-', '_' and '.', not starting with '.'.
bool IsPlainFileName(const std::string &name);

// The temporary name a file is written under before it is renamed.
std::string TemporaryName(const std::string &name);

// The folder name of a run started at `wallUs` (microseconds since 1970,
// shown in local time), e.g. "run-20261222-073005".
std::string RunFolderName(long long wallUs);

} // namespace quorvan
