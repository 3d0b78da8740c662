// SPDX-License-Identifier: MIT
// A recording or CSV export as --replay reads it: the first byte chooses a
// column or none, the rest is the file.
#include "heart/recording.hpp"
#include "heart/recording_marks.hpp"

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string>

#include <fcntl.h>
#include <unistd.h>

namespace {

// One path serves the whole process: the directory is made on the first call, mkdtemp filling in
// the six X's in place, and each input then rewrites the same file.
std::string const& file_path()
{
    static std::string const path = [] {
        char const* base = std::getenv("TMPDIR");
        std::string directory = std::string(base != nullptr ? base : "/tmp") + "/hb_fuzz.XXXXXX";
        if (mkdtemp(directory.data()) == nullptr)
            std::abort();
        return directory + "/recording.csv";
    }();
    return path;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(std::uint8_t const* data, std::size_t size)
{
    if (size == 0)
        return 0;
    std::optional<std::size_t> column;
    // A remainder of 1 to 3 is the column, so a first byte of 6 gives column 2, while 8 leaves it
    // unset.
    if (data[0] % 4 != 0)
        column = data[0] % 4;
    int const fd = open(file_path().c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0 || write(fd, data + 1, size - 1) != static_cast<ssize_t>(size - 1))
        std::abort();
    close(fd);
    auto loaded = recording::load(file_path(), column);
    if (loaded)
        for (int i = 0; i < 4; ++i) {
            auto const step = loaded->next_step();
            bool const beat = step.what == train_step::kind::beat;
            // The range is negated rather than turned round, so that a NaN, for which each
            // comparison is false, aborts too.
            if (beat ? !(step.ms >= 273 && step.ms <= 2000)
                     : !(step.ms >= 0 && step.ms <= longest_gap_s * 1000))
                std::abort();
        }
    return 0;
}
