// The generic functions that serve an imported model (CPE_ROOT/etc/narv/model):
// validation by type, reads and writes under the template's key, tables,
// counters, the model's factory state and a model file that is none.
#include "narv_fixture.h"

namespace narv_test {
namespace {

const std::string kTable = "InternetGatewayDevice.X_T.Row.";

// One parameter of every type below a fixed object, a table Row with two
// instances of two parameters, its counter, and a read-only table.
const char* const kModel =
    "#NARVMODEL1\n"
    "# a comment\n"
    "p\t0\ts\tw\t8\tInternetGatewayDevice.X_T.Name\n"
    "p\t1\ti\tw\t255\tInternetGatewayDevice.X_T.Offset\n"
    "p\t2\tu\tw\t255\tInternetGatewayDevice.X_T.Bytes\n"
    "p\t3\tb\tw\t255\tInternetGatewayDevice.X_T.Enable\n"
    "p\t4\td\tw\t255\tInternetGatewayDevice.X_T.When\n"
    "p\t5\tB\tw\t255\tInternetGatewayDevice.X_T.Blob\n"
    "p\t6\ts\t-\t255\tInternetGatewayDevice.X_T.Fixed\n"
    "p\t7\ts\tws\t255\tInternetGatewayDevice.X_T.Password\n"
    "p\t8\ts\tw\t255\tInternetGatewayDevice.X_T.Row.{0}.Label\n"
    "p\t9\tu\tw\t255\tInternetGatewayDevice.X_T.Row.{0}.Port\n"
    "c\t10\tInternetGatewayDevice.X_T.Row.\n"
    "t\t0\t3\tad\tInternetGatewayDevice.X_T.Row.\n"
    "n\t0\tLabel\t\n"
    "n\t0\tPort\t0\n"
    "t\t1\t4\t-\tInternetGatewayDevice.X_T.Seen.\n"
    "t\t2\t4\tad\tInternetGatewayDevice.X_T.Empty.\n"
    "w\tInternetGatewayDevice.X_T.Fixed\n";

const char* const kFactory =
    "InternetGatewayDevice.DeviceInfo.Manufacturer=Example Networks, Inc.\n"
    "InternetGatewayDevice.DeviceInfo.SerialNumber=EX100A0001234\n"
    "InternetGatewayDevice.X_T.Name=Zürich\n"
    "InternetGatewayDevice.X_T.Offset=-42\n"
    "InternetGatewayDevice.X_T.Bytes=4294967295\n"
    "InternetGatewayDevice.X_T.Enable=1\n"
    "InternetGatewayDevice.X_T.When=2023-04-05T06:07:08Z\n"
    "InternetGatewayDevice.X_T.Fixed=a, \"quoted\" value\n"
    "InternetGatewayDevice.X_T.Password=captured\n"
    "InternetGatewayDevice.X_T.Row.1.Label=web\n"
    "InternetGatewayDevice.X_T.Row.1.Port=8080\n"
    "InternetGatewayDevice.X_T.Row.3.Label=ssh\n"
    "InternetGatewayDevice.X_T.Seen.2.=\n";

// The plug-in an imported root installs: the router with the pool. Every
// function of these tests is looked up in it.
void* model_plugin() {
    static void* handle = dlopen(NARV_MODEL_PLUGIN_PATH, RTLD_NOW | RTLD_LOCAL);
    return handle;
}

class NarvGeneric : public Narv {
protected:
    void SetUp() override {
        Narv::SetUp();
        ASSERT_NE(model_plugin(), nullptr) << dlerror();
        install(kModel, kFactory);
    }
    // Every name through the imported root's plug-in, as the agent finds them.
    void* handle() override { return model_plugin(); }
    void install(const std::string& model, const std::string& factory) {
        spit(path("/etc/narv/model"), model);
        spit(path("/etc/narv/factory"), factory);
    }
    static std::string p(int i) { return "narv_gen_p" + std::to_string(i); }
    int add(int table, Locate loc = {}) {
        int n = 0;
        const int r = fn<ObjFn>(("narv_gen_obj" + std::to_string(table)).c_str())(0, &n, loc.data());
        return r == 0 ? n : r;
    }
    int del(int table, int n, Locate loc = {}) {
        return fn<ObjFn>(("narv_gen_obj" + std::to_string(table)).c_str())(1, &n, loc.data());
    }
    std::vector<int> list(int table, int max, Locate loc = {}) {
        std::vector<int> a(static_cast<std::size_t>(max) + 1, -7);
        EXPECT_EQ(fn<InstFn>(("narv_gen_inst" + std::to_string(table)).c_str())(a.data(), loc.data()), 0);
        EXPECT_EQ(a.back(), -7) << "wrote past max";
        a.pop_back();
        return a;
    }
};

TEST_F(NarvGeneric, ReadsTheCapturedValuesByType) {
    EXPECT_EQ(read_text(p(0).c_str()), std::make_pair(0, std::string("Zürich")));
    EXPECT_EQ(read_int(p(1).c_str()), std::make_pair(0, -42));
    EXPECT_EQ(read_int(p(2).c_str()), std::make_pair(0, -1));  // 4294967295 as its 32-bit pattern
    EXPECT_EQ(read_int(p(3).c_str()), std::make_pair(0, 1));
    EXPECT_EQ(read_text(p(4).c_str()), std::make_pair(0, std::string("2023-04-05T06:07:08Z")));
    // Not in the factory: the empty value of its type.
    EXPECT_EQ(read_text(p(5).c_str()), std::make_pair(0, std::string()));
    EXPECT_EQ(read_text(p(6).c_str()), std::make_pair(0, std::string("a, \"quoted\" value")));
    // A secret reads as the empty text, as the router's own do.
    EXPECT_EQ(read_text(p(7).c_str()), std::make_pair(0, std::string()));
    // Instances tell apart by locate; a missing one cannot be read.
    EXPECT_EQ(read_text(p(8).c_str(), {3, 0, 0, 0}), std::make_pair(0, std::string("ssh")));
    EXPECT_EQ(read_int(p(9).c_str(), {3, 0, 0, 0}), std::make_pair(0, 0));
    EXPECT_EQ(read_int(p(9).c_str(), {1, 0, 0, 0}), std::make_pair(0, 8080));
    EXPECT_EQ(read_text(p(8).c_str(), {2, 0, 0, 0}).first, -1);
    EXPECT_EQ(read_int(p(10).c_str()), std::make_pair(0, 2));
    // The model's factory state is the router's: the identity too.
    EXPECT_EQ(read_text("igd_di_Manufacturer"), std::make_pair(0, std::string("Example Networks, Inc.")));
    EXPECT_EQ(read_text("igd_di_SerialNumber"), std::make_pair(0, std::string("EX100A0001234")));
}

TEST_F(NarvGeneric, WritesAreValidatedByType) {
    struct Case {
        int func;
        const char* text;  // nullptr: the number
        std::int32_t number;
        int result;
        const char* stored;  // state value after a write that succeeded
    };
    const Case cases[] = {
        {0, "eight ch", 0, 0, "eight ch"},
        {0, "nine char", 0, -2, nullptr},     // longer than the parameter's limit of 8
        {0, "tab\there", 0, -2, nullptr},     // control characters
        {0, "", 0, 0, ""},
        {1, nullptr, -2147483647 - 1, 0, "-2147483648"},
        {2, nullptr, -1, 0, "4294967295"},    // the int32 pattern taken as unsigned
        {3, nullptr, 0, 0, "0"},
        {3, nullptr, 2, -2, nullptr},         // a boolean is 0 or 1
        {3, nullptr, -1, -2, nullptr},
        {4, "2024-02-29T23:59:60.5+14:00", 0, 0, "2024-02-29T23:59:60.5+14:00"},
        {4, "2024-13-01T00:00:00Z", 0, -2, nullptr},
        {4, "yesterday", 0, -2, nullptr},
        {5, "aGVsbG8=", 0, 0, "aGVsbG8="},
        {5, "aGVsbG8", 0, -2, nullptr},        // not a multiple of four
        {5, "aGV*bG8=", 0, -2, nullptr},
        {6, "new", 0, -1, nullptr},            // read-only
    };
    for (const auto& c : cases) {
        const std::string f = p(c.func);
        const int r = c.text ? write_text(f.c_str(), c.text) : write_int(f.c_str(), c.number);
        EXPECT_EQ(r, c.result) << f << " " << (c.text ? c.text : std::to_string(c.number));
        if (c.stored) {
            const std::string key = c.func == 0   ? "Name"
                                    : c.func == 1 ? "Offset"
                                    : c.func == 2 ? "Bytes"
                                    : c.func == 3 ? "Enable"
                                    : c.func == 4 ? "When"
                                                  : "Blob";
            EXPECT_EQ(state()["InternetGatewayDevice.X_T." + key], c.stored) << f;
        }
    }
    // A written secret stays out of the journal.
    EXPECT_EQ(write_text(p(7).c_str(), "s3cret"), 0);
    EXPECT_EQ(state()["InternetGatewayDevice.X_T.Password"], "s3cret");
    EXPECT_EQ(journal().back().find("s3cret"), std::string::npos) << journal().back();
    // A parameter of an instance the router lacks cannot be written.
    EXPECT_EQ(write_text(p(8).c_str(), "x", {2, 0, 0, 0}), -1);
}

TEST_F(NarvGeneric, TablesAddListAndDelete) {
    EXPECT_EQ(list(0, 3), (std::vector<int>{1, 3, 0}));
    // The lowest free number, with the empty values of the template.
    EXPECT_EQ(add(0), 2);
    EXPECT_EQ(state()[kTable + "2.Label"], "");
    EXPECT_EQ(state()[kTable + "2.Port"], "0");
    EXPECT_EQ(read_int(p(10).c_str()), std::make_pair(0, 3));
    EXPECT_EQ(list(0, 3), (std::vector<int>{1, 2, 3}));
    EXPECT_EQ(add(0), -1) << "beyond max";
    EXPECT_EQ(del(0, 1), 0);
    EXPECT_EQ(state().count(kTable + "1.Label"), 0u);
    EXPECT_EQ(read_text(p(8).c_str(), {1, 0, 0, 0}).first, -1);
    EXPECT_EQ(del(0, 1), -1) << "an absent instance";
    EXPECT_EQ(list(0, 3), (std::vector<int>{2, 3, 0}));
    // A template that keeps no value: the instance exists by its marker.
    EXPECT_EQ(add(2), 1);
    EXPECT_EQ(list(2, 4), (std::vector<int>{1, 0, 0, 0}));
    EXPECT_EQ(del(2, 1), 0);
    EXPECT_EQ(list(2, 4), (std::vector<int>{0, 0, 0, 0}));
    // A read-only table lists what the capture held and refuses changes.
    EXPECT_EQ(list(1, 4), (std::vector<int>{2, 0, 0, 0}));
    EXPECT_EQ(add(1), -1);
    EXPECT_EQ(del(1, 2), -1);
    const auto j = journal();
    EXPECT_NE(std::find_if(j.begin(), j.end(),
                           [](const std::string& l) { return l.starts_with("narv_gen_inst1 op=list") &&
                                                             l.ends_with("value=2"); }),
              j.end());
}

TEST_F(NarvGeneric, FunctionsOutsideTheModelFailAndSayWhy) {
    EXPECT_EQ(read_text("narv_gen_p11").first, -1);
    EXPECT_EQ(add(3), -1);
    EXPECT_NE(journal().back().find("(not in the model)"), std::string::npos) << journal().back();
    // Without a model the whole pool answers -1, and the shipped model holds.
    TearDown();
    Narv::SetUp();
    EXPECT_EQ(read_text(p(0).c_str()).first, -1);
    EXPECT_NE(journal().back().find("(no model)"), std::string::npos) << journal().back();
    EXPECT_EQ(read_text("igd_di_Manufacturer").second, "Tolvaneer");
}

TEST_F(NarvGeneric, TheWanAddressIsTheModelsWhenTheRouterFindsNone) {
    char buf[100] = {};
    EXPECT_EQ(fn<WanFn>("narv_wan_param")(buf), 0);
    EXPECT_STREQ(buf, "InternetGatewayDevice.X_T.Fixed");
}

TEST_F(NarvGeneric, AModelFileThatIsNoneStopsTheStartUpNamingItsLine) {
    struct Case {
        const char* text;
        const char* message;
    };
    const Case cases[] = {
        {"p\t0\ts\tw\t8\tA.B\n", "line 1: not a model file"},
        {"#NARVMODEL1\np\t4096\ts\tw\t8\tA.B\n", "line 2: parameter index beyond the pool of 4096"},
        {"#NARVMODEL1\nt\t512\t4\tad\tA.B.\n", "line 2: table index beyond the pool of 512"},
        {"#NARVMODEL1\np\t0\ts\tw\t8\tA.B\np\t0\ts\tw\t8\tA.C\n", "line 3: parameter index used twice"},
        {"#NARVMODEL1\np\t0\tx\tw\t8\tA.B\n", "line 2: unknown type"},
        {"#NARVMODEL1\np\t0\ts\tq\t8\tA.B\n", "line 2: unknown flag"},
        {"#NARVMODEL1\np\t0\ts\tw\t256\tA.B\n", "line 2: length limit outside 0..255"},
        {"#NARVMODEL1\np\t0\ts\tw\t8\tA.{4}.B\n", "line 2: malformed parameter template"},
        {"#NARVMODEL1\np\t0\ts\tw\t8\tA.B.\n", "line 2: malformed parameter template"},
        {"#NARVMODEL1\np\t0\ts\tw\t8\tA..B\n", "line 2: malformed parameter template"},
        {"#NARVMODEL1\np\t0\ts\tw\n", "line 2: missing fields"},
        {"#NARVMODEL1\nt\t0\t0\tad\tA.B.\n", "line 2: maximum outside 1..65535"},
        {"#NARVMODEL1\nt\t0\t4\tad\tA.B\n", "line 2: malformed table template"},
        {"#NARVMODEL1\nn\t0\tX\t1\n", "instance entry X of table 0, which the model does not define"},
        {"#NARVMODEL1\nz\t0\n", "line 2: unknown line"},
        {"", "line 1: empty file"},
    };
    for (const auto& c : cases) {
        // A fresh root for each: the model is read once per root.
        TearDown();
        Narv::SetUp();
        install(c.text, kFactory);
        EXPECT_EQ(fn<VoidFn>("init_vexta")(), -1) << c.text;
        const auto j = journal();
        ASSERT_FALSE(j.empty()) << c.text;
        EXPECT_NE(j.back().find(c.message), std::string::npos) << j.back();
    }
    // A model without its factory state stops the start-up too.
    TearDown();
    Narv::SetUp();
    spit(path("/etc/narv/model"), kModel);
    EXPECT_EQ(fn<VoidFn>("init_vexta")(), -1);
    EXPECT_NE(journal().back().find("no factory state"), std::string::npos) << journal().back();
}

TEST_F(NarvGeneric, FactoryResetGoesBackToTheModelsValues) {
    EXPECT_EQ(write_text(p(0).c_str(), "changed"), 0);
    EXPECT_EQ(add(0), 2);
    EXPECT_EQ(fn<VoidFn>("narv_factory_reset")(), 0);
    EXPECT_EQ(read_text(p(0).c_str()).second, "Zürich");
    EXPECT_EQ(list(0, 3), (std::vector<int>{1, 3, 0}));
}

}  // namespace
}  // namespace narv_test
