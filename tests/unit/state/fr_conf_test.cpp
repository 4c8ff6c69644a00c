/*
 * Takes one flag file through read_fr_conf and write_fr_conf: missing reads 0 and is created
 * empty, empty reads -2, a written flag reads back in either stored form, and a path under a
 * missing directory gives -1.
 */
#include "state/fr_conf.h"

#include <gtest/gtest.h>

#include "temp_dir.h"

namespace {

TEST(FactoryResetFlag, FileLifeCycle) {
    cwmp::test::TempDir dir;
    cwmp::test::ScopedEnv root("CPE_ROOT", dir.path().string());
    const std::string path = dir.file("fr.conf");

    EXPECT_EQ(read_fr_conf(path), 0);  // missing: created empty
    EXPECT_EQ(cwmp::test::read_file(path), "");
    EXPECT_EQ(read_fr_conf(path), -2);  // empty

    ASSERT_EQ(write_fr_conf(path, 1), 0);
    // The flag is written as its digit padded with NULs to four bytes, yet the one-line
    // digit-and-line-feed form below reads back just as well.
    EXPECT_EQ(cwmp::test::read_file(path), std::string("1\0\0\0", 4));
    EXPECT_EQ(read_fr_conf(path), 1);

    ASSERT_EQ(write_fr_conf(path, 0), 0);
    EXPECT_EQ(read_fr_conf(path), 0);

    cwmp::test::write_file(path, "1\n");  // the start-up form
    EXPECT_EQ(read_fr_conf(path), 1);

    EXPECT_EQ(read_fr_conf(dir.file("no/such/dir/fr.conf")), -1);
    EXPECT_EQ(write_fr_conf(dir.file("no/such/dir/fr.conf"), 1), -1);
}

}  // namespace
