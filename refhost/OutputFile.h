// Output files that appear under their name only when complete.
#pragma once

#include <cstddef>
#include <string>

namespace qh {

// A file written under a temporary name in its own folder ("NAME.partial") and renamed to
// its name only when complete, so that a reader, a copy or a watcher of the folder never
// sees part of it. A failed write leaves no file (an older file of that name stays as it
// was). The writer opens, writes and closes `temporary()` itself, then calls Commit.
class OutputFile {
public:
    OutputFile() = default;
    explicit OutputFile(const std::wstring& path) { Begin(path); }
    ~OutputFile() { Abandon(); }
    OutputFile(const OutputFile&) = delete;
    OutputFile& operator=(const OutputFile&) = delete;

    // Names the file to make; removes what an earlier Begin left uncommitted.
    void Begin(const std::wstring& path);
    const std::wstring& temporary() const { return temp_; }
    // Renames the closed temporary file into place, replacing an older file. False, with
    // `error` set and the temporary file removed, when that fails or nothing was begun.
    bool Commit(std::string& error);
    // Removes the temporary file, if any; the name is left as it was.
    void Abandon();

private:
    std::wstring path_, temp_;
};

// Writes `size` bytes as the whole of `path` through an OutputFile.
bool WriteWholeFile(const std::wstring& path, const void* data, size_t size, std::string& error);

}  // namespace qh
