// Download and Upload as the ACS sends them: which download is fetched at
// once and which is deferred, the arguments kept (and refused), one transfer
// of each kind per session, through the dispatch on the answers' bytes. The
// fetches themselves run against real servers in the integration tests.
#include <gtest/gtest.h>

#include <string>
#include <variant>
#include <vector>

#include "base/store.h"
#include "runtime/global_res.h"
#include "soap_fixture.h"
#include "state/cpe_task_list.h"
#include "state/dl_conf.h"
#include "temp_dir.h"
#include "transfer/download.h"

namespace {

// Opening of every answer the agent writes, up to the session ID; wire() adds the ID and the body
// and closes the envelope, so whole answers are compared byte for byte.
constexpr const char* kWireStart =
    "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
    "<SOAP-ENV:Envelope xmlns:SOAP-ENV=\"http://schemas.xmlsoap.org/soap/envelope/\" "
    "xmlns:SOAP-ENC=\"http://schemas.xmlsoap.org/soap/encoding/\" "
    "xmlns:xsi=\"http://www.w3.org/2001/XMLSchema-instance\" xmlns:xsd=\"http://www.w3.org/2001/XMLSchema\" "
    "xmlns:cwmp=\"urn:dslforum-org:cwmp-1-0\"><SOAP-ENV:Header><cwmp:ID SOAP-ENV:mustUnderstand=\"1\">";
constexpr const char* kBodyStart =
    "</cwmp:ID></SOAP-ENV:Header><SOAP-ENV:Body SOAP-ENV:encodingStyle=\"http://schemas.xmlsoap.org/soap/encoding/\">";

// The ID is fixed at t-1, the same ID that message() sends, so each expected answer carries the
// request's ID.
std::string wire(const std::string& body) {
    return kWireStart + std::string("t-1") + kBodyStart + body + "</SOAP-ENV:Body></SOAP-ENV:Envelope>\n";
}

// Builds the SOAP fault the agent answers with: the SOAP faultcode is always Client, and the CWMP
// code and text go in the detail, e.g. fault_body(9003, "Invalid arguments") for a refused
// argument.
std::string fault_body(int code, const std::string& text) {
    return "<SOAP-ENV:Fault><faultcode>Client</faultcode><faultstring>CWMP fault</faultstring><detail><cwmp:Fault>"
           "<FaultCode>" + std::to_string(code) + "</FaultCode><FaultString>" + text +
           "</FaultString></cwmp:Fault></detail></SOAP-ENV:Fault>";
}

// Requests use lower-case soap-env prefixes while the expected answers use SOAP-ENV, so a passing
// test shows the agent writes its own envelope rather than echoing the request's.
std::string message(const std::string& method) {
    return "<soap-env:Envelope xmlns:soap-env=\"http://schemas.xmlsoap.org/soap/envelope/\" "
           "xmlns:cwmp=\"urn:dslforum-org:cwmp-1-0\"><soap-env:Header><cwmp:ID soap-env:mustUnderstand=\"1\">t-1"
           "</cwmp:ID></soap-env:Header><soap-env:Body>" + method + "</soap-env:Body></soap-env:Envelope>";
}

// Values are inserted without XML escaping, so a case can hand the agent character references such
// as &#13;&#10; exactly as written.
std::string el(const char* name, const std::string& v) { return "<" + std::string(name) + ">" + v + "</" + name + ">"; }

// The defaults describe a download that is accepted and deferred: 4096 bytes is at or above the
// 100 bytes that DownloadFetchedAtOnceOrDeferred shows are deferred, and the URL points at the
// local host.
struct DownloadArgs {
    std::string key = "dl-1";
    std::string type = "1 Firmware Upgrade Image";
    std::string url = "http://127.0.0.1:1/fw.img";
    std::string user = "u";
    std::string password = "p";
    std::string size = "4096";
    std::string delay = "0";
};

// Elements go in a fixed order; TargetFileName, SuccessURL and FailureURL are always sent empty.
std::string download(const DownloadArgs& a) {
    return "<cwmp:Download>" + el("CommandKey", a.key) + el("FileType", a.type) + el("URL", a.url) +
           el("Username", a.user) + el("Password", a.password) + el("FileSize", a.size) +
           el("TargetFileName", "") + el("DelaySeconds", a.delay) + el("SuccessURL", "") + el("FailureURL", "") +
           "</cwmp:Download>";
}

// DelaySeconds is fixed at 5, which OneDownloadAndOneUploadPerSession reads back from the queued
// task.
std::string upload(const std::string& url, const std::string& user = "u") {
    return "<cwmp:Upload>" + el("CommandKey", "ul-1") + el("FileType", "2 Vendor Log File") + el("URL", url) +
           el("Username", user) + el("Password", "p") + el("DelaySeconds", "5") + "</cwmp:Upload>";
}

// Status 1 with empty times is the expected answer whenever the download is queued instead of
// being fetched in the session.
const std::string kPending =
    "<cwmp:DownloadResponse><Status>1</Status><StartTime/><CompleteTime/>"
    "</cwmp:DownloadResponse>";

class TransferMethods : public soaptest::SoapTest {
protected:
    // dl_conf_path and task_conf_path are pointed into the temporary directory before the
    // transfers are installed and the task list is reset.
    void SetUp() override {
        SoapTest::SetUp();
        dl_conf_path = dir.file("dl.conf");
        task_conf_path = dir.file("tasklist_conf.conf");
        cwmp::transfer::install_transfers();
        (void)init_task_list();
    }
    // The task list and download_at_once_flag are globals, so both are cleared here; otherwise the
    // next test would start with this test's queued task or flag.
    void TearDown() override {
        (void)init_task_list();
        download_at_once_flag = 0;
        SoapTest::TearDown();
    }
    // Returns the parameters of the first Download task in the list, or null when there is none;
    // get_if also yields null if that task holds another parameter type.
    static const TR_download* queued_download() {
        for (const TR_task& t : cpe_task_list_head)
            if (t.kind == cwmp::state::TaskKind::Download) return std::get_if<TR_download>(&t.func_param_struct);
        return nullptr;
    }

    // dir is declared before root because members are built in declaration order and root's value
    // reads dir.path().
    cwmp::test::TempDir dir;
    cwmp::test::ScopedEnv root{"CPE_ROOT", dir.path().string()};
};

TEST_F(TransferMethods, DownloadFetchedAtOnceOrDeferred) {
    struct Case {
        const char* what;
        std::string size;
        std::string delay;
        bool at_once;
    };
    // The cases bracket the limits: 99 bytes with a 9 s delay is fetched at once, raising either
    // value to 100 bytes or 10 s defers it, and a FileSize of 0 is deferred as well.
    const Case cases[] = {
        {"99 bytes, 9 s", "99", "9", true},
        {"100 bytes", "100", "9", false},
        {"10 s", "99", "10", false},
        {"no size given", "0", "0", false},
    };
    // Each case starts from an empty task list; otherwise the task queued by the previous case
    // would draw the one-download-per-session refusal (9004) instead.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        (void)init_task_list();
        DownloadArgs a;
        a.size = c.size;
        a.delay = c.delay;
        const std::string out = answer(message(download(a)));
        if (c.at_once) {
            // Fetched in the session: here without a router the fetch fails,
            // and the fault is the answer.
            EXPECT_EQ(out, wire(fault_body(9002, "Internal error")));
            EXPECT_TRUE(cpe_task_list_head.empty());
            EXPECT_EQ(download_at_once_flag, 1);
        } else {
            // Deferred: the Download is queued, the at-once flag stays 0 and flag_dl_conf on the
            // dl.conf path returns 0.
            EXPECT_EQ(out, wire(kPending));
            ASSERT_NE(queued_download(), nullptr);
            EXPECT_EQ(download_at_once_flag, 0);
            EXPECT_EQ(flag_dl_conf(dl_conf_path), 0);
        }
    }
}

// With FileSize 0 the queued size comes from the stored flash size; the table pins three flash
// values to their expected sizes, e.g. 0x7fe000 gives 7000000.
TEST_F(TransferMethods, FileSizeEstimatedFromTheFlashSize) {
    const std::pair<std::int32_t, std::uint32_t> cases[] = {
        {0x3fe000, 3000000}, {0x7fe000, 7000000}, {0x1000000, 15000000}};
    for (const auto& [flash, size] : cases) {
        (void)init_task_list();
        {
            // The braces end the store Session before the Download is handled.
            cwmp::store::Session st;
            ASSERT_TRUE(st.write_i32(cwmp::store::kFlashSize, flash, 1));
        }
        DownloadArgs a;
        a.size = "0";
        EXPECT_EQ(answer(message(download(a))), wire(kPending));
        ASSERT_NE(queued_download(), nullptr);
        EXPECT_EQ(queued_download()->file_size, size) << flash;
    }
}

TEST_F(TransferMethods, DownloadArgumentsKeptOrRefused) {
    struct Case {
        const char* what;
        DownloadArgs args;
        bool refused;
    };
    // Builds DownloadArgs from the defaults with one field changed by the given lambda, so each
    // case differs from the accepted default in one argument.
    auto with = [](auto change) {
        DownloadArgs a;
        change(a);
        return a;
    };
    const Case cases[] = {
        {"255-character URL", with([](DownloadArgs& a) { a.url = "http://h/" + std::string(246, 'u'); }), false},
        {"256-character URL", with([](DownloadArgs& a) { a.url = "http://h/" + std::string(247, 'u'); }), true},
        {"256-character user", with([](DownloadArgs& a) { a.user = std::string(256, 'n'); }), true},
        {"256-character password", with([](DownloadArgs& a) { a.password = std::string(256, 'p'); }), true},
        {"blank in the URL", with([](DownloadArgs& a) { a.url = "http://h/a b"; }), true},
        {"line break in the URL",
         with([](DownloadArgs& a) { a.url = "http://h/a&#13;&#10;X-Injected: 1"; }), true},
        {"long command key is cut", with([](DownloadArgs& a) { a.key = std::string(40, 'k'); }), false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        (void)init_task_list();
        const std::string out = answer(message(download(c.args)));
        // A refused Download queues nothing.
        if (c.refused) {
            EXPECT_EQ(out, wire(fault_body(9003, "Invalid arguments")));
            EXPECT_TRUE(cpe_task_list_head.empty());
        } else {
            EXPECT_EQ(out, wire(kPending));
            ASSERT_NE(queued_download(), nullptr);
            EXPECT_EQ(std::string(queued_download()->url), c.args.url);
            // Only the first 32 characters of the command key are stored: the 40-character key
            // comes back as 32 k's, and shorter keys come back unchanged.
            EXPECT_EQ(std::string(queued_download()->command_key), c.args.key.substr(0, 32));
        }
    }
}

// Both limits are checked within one task list: the second Download and the second Upload are each
// refused with 9004, while the first of each stays queued.
TEST_F(TransferMethods, OneDownloadAndOneUploadPerSession) {
    EXPECT_EQ(answer(message(download(DownloadArgs{}))), wire(kPending));
    DownloadArgs second;
    second.key = "dl-2";
    EXPECT_EQ(answer(message(download(second))), wire(fault_body(9004, "Resources exceeded")));
    // The refused second Download left the first one's task and command key in place.
    EXPECT_EQ(std::string(queued_download()->command_key), "dl-1");

    const std::string pending =
        "<cwmp:UploadResponse><Status>1</Status><StartTime/><CompleteTime/>"
        "</cwmp:UploadResponse>";
    EXPECT_EQ(answer(message(upload("http://127.0.0.1:1/up"))), wire(pending));
    EXPECT_EQ(answer(message(upload("http://127.0.0.1:1/up2"))), wire(fault_body(9004, "Resources exceeded")));
    // There are two tasks, one Download and one Upload; the Upload sits at the front, ahead of the
    // Download queued earlier.
    ASSERT_EQ(cpe_task_list_head.size(), 2u);
    EXPECT_EQ(cpe_task_list_head.front().kind, cwmp::state::TaskKind::Upload);
    const auto* ul = std::get_if<TR_upload>(&cpe_task_list_head.front().func_param_struct);
    ASSERT_NE(ul, nullptr);
    EXPECT_EQ(std::string(ul->url), "http://127.0.0.1:1/up");
    EXPECT_EQ(ul->delay_seconds, 5);

    (void)init_task_list();
    // The list was cleared first, so this refusal comes from the 319-character URL (19 + 300) and
    // not from the one-upload limit.
    EXPECT_EQ(answer(message(upload("http://127.0.0.1:1/" + std::string(300, 'x')))),
              wire(fault_body(9003, "Invalid arguments")));
}

// get_file_ser_path returns 0 and the path, query included, for http and https URLs, gives "/"
// when the URL has no path, drops the port, and returns -1 for other schemes such as ftp.
TEST(FileServerPath, PathOfTheUrl) {
    const std::pair<const char*, const char*> ok[] = {
        {"http://h:8080/a/b?c=1", "/a/b?c=1"}, {"http://h", "/"}, {"https://h/x", "/x"}};
    for (const auto& [url, path] : ok) {
        std::string p;
        EXPECT_EQ(get_file_ser_path(url, p), 0) << url;
        EXPECT_EQ(p, path) << url;
    }
    std::string p;
    EXPECT_EQ(get_file_ser_path("ftp://h/x", p), -1);
}

TEST(FileServerChallenge, DigestLineEchoesOpaqueOnlyWhenSent) {
    std::string line;
    const std::string with = "HTTP/1.1 401 Unauthorized\r\nWWW-Authenticate: Digest realm=\"r\", nonce=\"n\", "
                             "qop=\"auth\", opaque=\"op-1\"\r\n\r\n";
    // The digest line echoes opaque only when the challenge carries it, takes uri from the path of
    // the URL and starts nc at 00000001.
    ASSERT_EQ(get_auth_info(with, line, "http://h/f", "u", "p"), 0);
    EXPECT_NE(line.find(", opaque=\"op-1\""), std::string::npos) << line;
    EXPECT_NE(line.find("uri=\"/f\""), std::string::npos) << line;
    EXPECT_NE(line.find("nc=00000001"), std::string::npos) << line;

    const std::string without = "HTTP/1.1 401 Unauthorized\r\nWWW-Authenticate: Digest realm=\"r\", nonce=\"n\"\r\n\r\n";
    ASSERT_EQ(get_auth_info(without, line, "http://h/f", "u", "p"), 0);
    EXPECT_EQ(line.find("opaque"), std::string::npos) << line;

    // For other challenges, Basic gives -2, a Negotiate challenge gives 0 with an empty line, and
    // a 401 without WWW-Authenticate gives -1.
    EXPECT_EQ(get_auth_info("HTTP/1.1 401 X\r\nWWW-Authenticate: Basic realm=\"r\"\r\n\r\n", line, "http://h/f", "u",
                            "p"),
              -2);
    EXPECT_EQ(get_auth_info("HTTP/1.1 401 X\r\nWWW-Authenticate: Negotiate\r\n\r\n", line, "http://h/f", "u", "p"), 0);
    // line still held the digest from the call above, so this shows the Negotiate case clears the
    // output rather than leaving it as it was.
    EXPECT_TRUE(line.empty());
    EXPECT_EQ(get_auth_info("HTTP/1.1 401 X\r\n\r\n", line, "http://h/f", "u", "p"), -1);
}

}  // namespace
