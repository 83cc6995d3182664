/*
 * Checks the exact JSON text of the two counts, including that the largest 32-bit total is written
 * unsigned.
 */
#include "mail/model/folder_status.hpp"

#include <gtest/gtest.h>

using namespace halvrin::mail;

TEST(SerializeFolderStatus, Table) {
    EXPECT_EQ(serialize_folder_status(0, 0), R"({"total":0,"unseen":0})");
    EXPECT_EQ(serialize_folder_status(4294967295u, 7), R"({"total":4294967295,"unseen":7})");
    EXPECT_EQ(serialize_folder_status(FolderStatus{12, 3}), R"({"total":12,"unseen":3})");
}
