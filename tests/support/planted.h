// Names planted where a writer's temporaries might go, by someone who can
// write the folder: every name a temporary beside a target could get in
// this process when the name's tail was a 4-digit per-process count (".~",
// the process id, the count), 65536 names in all, taken in turn by a link
// to a file elsewhere and by a file.
#pragma once

#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <string>

namespace quor::test {

class CountedNames {
public:
    CountedNames(std::string target, std::string victim)
        : target_(std::move(target)), victim_(std::move(victim)), pid_(static_cast<unsigned>(getpid())) {}

    std::string Name(uint32_t count) const {
        char digits[13];
        std::snprintf(digits, sizeof digits, "%08X%04X", pid_, count & 0xFFFF);
        return target_ + ".~" + digits;
    }

    // Even counts link to the victim, odd ones are files holding "planted";
    // false when a name could not be made.
    bool Plant() const {
        for (uint32_t count = 0; count <= 0xFFFF; ++count) {
            const std::string name = Name(count);
            if (count % 2 == 0) {
                if (symlink(victim_.c_str(), name.c_str()) != 0) return false;
                continue;
            }
            const int fd = open(name.c_str(), O_WRONLY | O_CREAT | O_EXCL, 0666);
            const bool written = fd >= 0 && write(fd, "planted", 7) == 7;
            if (fd >= 0) close(fd);
            if (!written) return false;
        }
        return true;
    }

    // Whether every name is still as planted; removes them all either way.
    bool RemoveIntact() const {
        bool intact = true;
        for (uint32_t count = 0; count <= 0xFFFF; ++count) {
            const std::string name = Name(count);
            char bytes[4096];
            ssize_t n;
            if (count % 2 == 0) {
                n = readlink(name.c_str(), bytes, sizeof bytes);
                intact = intact && n >= 0 && std::string(bytes, static_cast<size_t>(n)) == victim_;
            } else {
                const int fd = open(name.c_str(), O_RDONLY | O_NOFOLLOW);
                n = fd >= 0 ? read(fd, bytes, sizeof bytes) : -1;
                if (fd >= 0) close(fd);
                intact = intact && n == 7 && std::string(bytes, 7) == "planted";
            }
            unlink(name.c_str());
        }
        return intact;
    }

private:
    std::string target_, victim_;
    unsigned pid_;
};

}  // namespace quor::test
