/*
 * Keeps the factory-reset flag in two places: the reader looks only at the file's first byte, and
 * the writer stores the flag in the store item and then replaces the file. Reading a missing file
 * creates it empty and reports 0.
 */
#include "state/fr_conf.h"

#include <cerrno>
#include <fcntl.h>
#include <unistd.h>

#include "base/file.h"
#include "base/store.h"
#include "runtime/logger.h"

namespace {
constexpr cwmp::LogSite kLog{8, "factory_reset.c"};
}  // namespace

int read_fr_conf(const std::string& path) {
    cwmp::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    if (!fd) {
        if (errno != ENOENT) {
            CPE_LOG(kLog, 1, "Can't read flag from %s configure file\n", path.c_str());
            return -1;
        }
        CPE_LOG(kLog, 4, "File %s not exist, create it\n", path.c_str());
        cwmp::UniqueFd created(::open(path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644));
        if (!created) {
            CPE_LOG(kLog, 1, "Can't create file %s\n", path.c_str());
            return -1;
        }
        return 0;
    }
    char c = 0;
    ssize_t n;
    // A read interrupted by a signal is retried; other errors give -1.
    do {
        n = ::read(fd.get(), &c, 1);
    } while (n < 0 && errno == EINTR);
    if (n < 0) {
        CPE_LOG(kLog, 1, "Can't read flag from %s configure file\n", path.c_str());
        return -1;
    }
    if (n == 0) {
        CPE_LOG(kLog, 4, "%s configure file is empty", path.c_str());
        return -2;
    }
    // Any first byte other than '1', including '0', reads as 0.
    return c == '1' ? 1 : 0;
}

int write_fr_conf(const std::string& path, int value) {
    {
        // A store failure is only logged; the file write alone decides the return value.
        cwmp::store::Session store;
        if (!store.write_i32(cwmp::store::kFactoryResetFlag, value, 0))
            CPE_LOG(kLog, 1, "Can't write item 0x%x into the configuration store\n", cwmp::store::kFactoryResetFlag.id);
    }
    // Any nonzero value is written as '1': 5 becomes "1" followed by three zero bytes.
    const char bytes[4] = {static_cast<char>('0' + (value != 0 ? 1 : 0)), 0, 0, 0};
    if (!cwmp::file::write_atomic(path, std::string_view(bytes, sizeof bytes), 0644)) {
        CPE_LOG(kLog, 1, "Can't write flag into %s configure file\n", path.c_str());
        return -1;
    }
    return 0;
}
