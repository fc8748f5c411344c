#pragma once

#include "store/FSSyncRecord.h"

#include <gtest/gtest.h>

namespace StoreTest {

// Field-by-field equality of two records, all but "deleted": callers differ in what must come back
// there (the exact value from the row form, only whether it is set from the database), so each
// compares that one itself.
inline void expectSameFieldsButDeleted(const Quillo::Sync::FSSyncRecord& expected,
                                       const Quillo::Sync::FSSyncRecord& actual) {
    EXPECT_EQ(expected.objId, actual.objId);
    EXPECT_EQ(expected.updatedVersion, actual.updatedVersion);
    EXPECT_EQ(expected.updatedPeer, actual.updatedPeer);
    EXPECT_EQ(expected.createdVersion, actual.createdVersion);
    EXPECT_EQ(expected.createdPeer, actual.createdPeer);
    EXPECT_EQ(expected.getType(), actual.getType());
    EXPECT_EQ(expected.getName(), actual.getName());
    EXPECT_EQ(expected.getParent(), actual.getParent());
    EXPECT_EQ(expected.getFullPath(), actual.getFullPath());
    EXPECT_EQ(expected.getSize(), actual.getSize());
    EXPECT_EQ(expected.getModified(), actual.getModified());
    EXPECT_EQ(expected.getAttribs(), actual.getAttribs());
    EXPECT_EQ(expected.getFlags(), actual.getFlags());
    EXPECT_EQ(expected.getFriendly(), actual.getFriendly());
}

} // namespace StoreTest
