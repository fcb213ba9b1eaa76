// Files through the firmware's file module (fopenM and the rest) and through mtools, for the
// tests that hold one side against the other on a volume the standard tools made.
#pragma once
#include <gtest/gtest.h>

#include <algorithm>
#include <string>

#include "fileio.h"
#include "fixtures.h"

namespace storage {

// Writes a file through fopenM / fwriteM / fcloseM, in pieces of `piece` bytes.
inline void putFile(const std::string& name, const Bytes& data, size_t piece = 4096) {
    MFILE* fp = fopenM(name.c_str(), "w");
    ASSERT_NE(fp, nullptr) << name << ": FError " << int(FError);
    for (size_t at = 0; at < data.size(); at += piece) {
        unsigned n = unsigned(std::min(piece, data.size() - at));
        ASSERT_EQ(fwriteM(const_cast<uint8_t*>(data.data()) + at, n, fp), n) << name << ": FError " << int(FError);
    }
    ASSERT_EQ(fcloseM(fp), 1u) << name << ": FError " << int(FError);
}

// Reads a whole file through fopenM / freadM, in pieces of `piece` bytes: it must end with
// FS_END_OF_FILE and close cleanly.
inline Bytes getFile(const std::string& name, size_t piece = 512) {
    MFILE* fp = fopenM(name.c_str(), "r");
    if (!fp) {
        ADD_FAILURE() << name << ": FError " << int(FError);
        return {};
    }
    Bytes out, buf(piece);
    FError = 0;
    for (unsigned n; (n = freadM(buf.data(), unsigned(piece), fp)) > 0;)
        out.insert(out.end(), buf.begin(), buf.begin() + n);
    EXPECT_EQ(FError, FS_END_OF_FILE) << name;
    EXPECT_EQ(fcloseM(fp), 1u) << name;
    return out;
}

// A file of the image's volume, copied out with mcopy.
inline Bytes mcopyOut(const TempDir& dir, const std::string& image, const std::string& name) {
    std::string out, host = dir / ("out-" + name);
    EXPECT_EQ(mtools(image, "mcopy", "-n " + quote("::" + name) + " " + quote(host), &out), 0) << out;
    return readFile(host);
}

// `data` copied onto the image's volume as `name` (a path, folders given) with mcopy.
inline void mcopyIn(const TempDir& dir, const std::string& image, const std::string& name, const Bytes& data) {
    std::string flat = name;
    std::replace(flat.begin(), flat.end(), '/', '_');
    std::string out, host = dir / ("in-" + flat);
    writeFile(host, data);
    ASSERT_EQ(mtools(image, "mcopy", quote(host) + " " + quote("::" + name), &out), 0) << out;
}

}  // namespace storage
