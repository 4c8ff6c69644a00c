// Shared set-up of the SOAP tests: quiet logging, clean header and envelope
// state, no method handlers installed.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

#include "rpc/soap_fault.h"
#include "rpc/soaparser.h"
#include "rpc/soapgen.h"
#include "runtime/logger.h"

namespace soaptest {

inline constexpr const char* kMethodNames[] = {
    "InformResponse",         "Download",          "SetParameterValues",
    "GetParameterValues",     "Reboot",            "GetRPCMethods",
    "GetParameterNames",      "SetParameterAttributes", "GetParameterAttributes",
    "AddObject",              "DeleteObject",      "TransferCompleteResponse",
    "Upload",                 "FactoryReset",      "ScheduleInform",
    "Fault",
};

inline std::string read_file(const std::filesystem::path& p) {
    std::ifstream in(p, std::ios::binary);
    EXPECT_TRUE(in) << p;
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

inline std::filesystem::path data_path(const std::string& rel) {
    return std::filesystem::path(CPE_TEST_DATA_DIR) / rel;
}

class SoapTest : public ::testing::Test {
protected:
    void SetUp() override {
        saved_level_ = def_level.load();
        def_level = 0;
        reset();
    }
    void TearDown() override {
        reset();
        def_level = saved_level_;
    }

    static void reset() {
        for (const char* n : kMethodNames) (void)cwmp::rpc::register_method(n, {});
        cwmp::rpc::set_inform_response_followup({});
        cwmp::rpc::drop_xmltop();
        cwmp::rpc::drop_xmlroot();
        process_soap_head(nullptr);
        cpe_env_num = 0;
    }

    // What the session handler does with one received message: parse, then
    // for the envelope a new document, header, method; the answer's wire form
    // ("" when the method failed).
    static std::string answer(const std::string& message, int* method_rc = nullptr) {
        EXPECT_EQ(get_head_method(message), 0);
        EXPECT_NE(gen_xml_header(), nullptr);
        process_soap_head(envelope_table.p[0].head);
        const int rc = process_method(envelope_table.p[0].method);
        if (method_rc != nullptr) *method_rc = rc;
        auto wire = cwmp::rpc::serialise_xmlroot();
        cwmp::rpc::drop_xmlroot();
        return rc == 0 && wire ? *wire : std::string();
    }

private:
    int saved_level_ = 4;
};

}  // namespace soaptest
