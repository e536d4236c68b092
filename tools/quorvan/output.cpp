/*
 * Turns a path into a usable directory once, then writes whole byte buffers into it under names
 * that pass a strict character check. The constructor fixes the absolute path that later writes
 * join their names to. Problems with the file system surface as runtime_error, a bad name as
 * logic_error.
 */
#include "tools/quorvan/output.h"

#include <cstdio>
#include <stdexcept>
#include <system_error>

namespace fs = std::filesystem;

namespace quorvan {

bool IsPlainFileName(const std::string &name)
{
    // Refusing a leading dot also rules out "." and "..", and the loop refuses slashes and colons,
    // so the joined path stays directly inside the folder.
    if (name.empty() || name.size() > 128 || name[0] == '.')
        return false;
    for (char c : name) {
        const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
                        c == '_' || c == '.';
        if (!ok)
            return false;
    }
    return true;
}

OutputFolder::OutputFolder(const fs::path &path)
{
    if (path.empty())
        throw std::runtime_error("no output folder was given");
    std::error_code ec;
    fs::create_directories(path, ec);
    if (!fs::is_directory(path, ec))
        throw std::runtime_error("the output folder " + path.string() + " cannot be used: " +
                                 (fs::exists(path) ? std::string("it is not a folder") : ec.message()));
    // Made absolute so that a later change of working directory does not redirect the writes.
    path_ = fs::absolute(path, ec);
    if (ec)
        path_ = path;
}

void OutputFolder::write(const std::string &name, const Bytes &bytes) const
{
    if (!IsPlainFileName(name))
        throw std::logic_error("not a plain file name: " + name);
    const fs::path file = path_ / name;
    std::error_code ec;
    // symlink_status looks at the link itself, so a link whose target is missing is still found
    // and removed.
    const fs::file_status st = fs::symlink_status(file, ec);
    if (fs::is_symlink(st))
        fs::remove(file, ec);
    else if (fs::exists(st) && !fs::is_regular_file(st))
        throw std::runtime_error(file.string() + " exists and is not a file");

    std::FILE *f = std::fopen(file.string().c_str(), "wb");
    if (f == nullptr)
        throw std::runtime_error("cannot write " + file.string());
    const bool ok = std::fwrite(bytes.data(), 1, bytes.size(), f) == bytes.size();
    // Buffered bytes may reach the disk only here, so a full disk can show up in fclose alone. It
    // runs before the throw, which closes the handle after a short write too.
    const bool closed = std::fclose(f) == 0;
    if (!ok || !closed)
        throw std::runtime_error("writing " + file.string() + " failed (disk full?)");
}

} // namespace quorvan
