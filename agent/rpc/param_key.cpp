/*
 * Moves the ParameterKey between the ACS's text and the device's `pk_dev_func` slot, with mode 0
 * reading it and mode 1 writing it. A request reads the current key before it stores a new one, so
 * that it can write the old key back if a later step fails.
 */
#include "rpc/param_key.h"

#include "datamodel/dev_lib.h"
#include "rpc/soap_fault.h"
#include "runtime/logger.h"

namespace cwmp::rpc {
namespace {

constexpr cwmp::LogSite kLog{8, "object.c"};

}  // namespace

std::optional<DeviceValue> parameter_key(std::string_view text) {
    auto value = to_device('s', text);
    if (!value) CPE_LOG(kLog, 1, "set param_key value invalid !\n");
    return value;
}

std::optional<DeviceValue> current_parameter_key() {
    DeviceValue key;
    key.type = 's';
    if (call_dev_func(pk_dev_func, 0, key.data(), nullptr) != 0) {
        CPE_LOG(kLog, 1, "read param_key failed\n");
        return std::nullopt;
    }
    // This forces a terminator in case the device filled the whole buffer, which text_view relies
    // on.
    key.text.back() = '\0';
    return key;
}

int store_parameter_key(DeviceValue key, bool& reboot) {
    switch (call_dev_func(pk_dev_func, 1, key.data(), nullptr)) {
    case 0: return 0;
    case 1: reboot = true; return 0;
    case -2:
        CPE_LOG(kLog, 1, "set param_key value invalid !\n");
        return fault::InvalidParameterValue;
    default:
        CPE_LOG(kLog, 1, "set param_key unknown error!\n");
        return fault::InternalError;
    }
}

void restore_parameter_key(DeviceValue old) {
    const int rc = call_dev_func(pk_dev_func, 1, old.data(), nullptr);
    // Answers 0 to 3 count as done, as they do for parameter writes.
    if (rc < 0 || rc > 3) CPE_LOG(kLog, 1, "restoring param_key failed: %d\n", rc);
}

}  // namespace cwmp::rpc
