/*
 * Checks that an FSSyncRecord keeps every field through its raw buffer form and its variant row,
 * and how it reads partial, broken or missing input. fullRecord sets every field away from its
 * default, so a field that is lost or reset shows up as a mismatch. expectSameFields compares all
 * fields, including the exact deleted value. The remaining tests cover the default and
 * scan-constructed states, copying, and which deleted values count as a tombstone.
 */
#include "store/FSSyncRecord.h"
#include "basekit/VariantField.h"
#include "basekit/VariantRow.h"
#include "tests/store/RecordChecks.h"

#include <Poco/UUIDGenerator.h>
#include <gtest/gtest.h>

using Quillo::DataSyncRecord;
using Quillo::RawData;
using Quillo::RawDataPtr;
using Quillo::VariantField;
using Quillo::VariantRow;
using Quillo::Sync::FSSyncRecord;

namespace {

// The shared helper leaves "deleted" to its callers. Here the exact value must match, so a 2 must
// come back as 2 and not merely as "not deleted".
void expectSameFields(const FSSyncRecord& expected, const FSSyncRecord& actual) {
    StoreTest::expectSameFieldsButDeleted(expected, actual);
    EXPECT_EQ(expected.deleted, actual.deleted);
}

// The values are chosen to catch lossy encoding: 9000000000 and (1 << 40) + 3 do not fit in 32
// bits, and -7 is negative. The name holds non-ASCII bytes, a quote and spaces, and the attribs
// hold a comma.
FSSyncRecord fullRecord(std::int32_t deleted) {
    const DataSyncRecord base(Poco::UUIDGenerator::defaultGenerator().createRandom(), 9000000000LL,
                              "peer-updated", -7, "peer-created", deleted);
    return FSSyncRecord(base, 1, "r\xC3\xA9sum\xC3\xA9 'v2'.txt", "docs/2024",
                        "docs/2024/r\xC3\xA9sum\xC3\xA9 'v2'.txt", (1LL << 40) + 3, 135000000000000123LL,
                        "x,", "server-flag", "lyra 42");
}

} // namespace

TEST(FSSyncRecord, DefaultRecordIsUnsetAndEmpty) {
    const FSSyncRecord record;
    // The default type is -1. A row without FSTYPE and the scan constructor both give 0 instead
    // (see the later tests).
    EXPECT_EQ(-1, record.getType());
    EXPECT_EQ(0, record.getSize());
    EXPECT_EQ(0, record.getModified());
    for (const std::string* text : {&record.getName(), &record.getParent(), &record.getFullPath(),
                                    &record.getAttribs(), &record.getFlags(), &record.getFriendly()})
        EXPECT_TRUE(text->empty());
    EXPECT_TRUE(record.objId.isNull());
    EXPECT_EQ(0, record.updatedVersion);
    EXPECT_EQ(0, record.createdVersion);
    EXPECT_FALSE(record.isDeleted());
}

TEST(FSSyncRecord, RawDataRoundTripKeepsAllFifteenFields) {
    // 2 is included so the round trip carries the raw deleted value, even though only 1 makes a
    // tombstone.
    for (std::int32_t deleted : {0, 1, 2}) {
        FSSyncRecord original = fullRecord(deleted);
        RawDataPtr buffer = original.toRawData();
        ASSERT_TRUE(buffer);
        EXPECT_GT(buffer->getSize(), 0u);

        FSSyncRecord copy;
        copy.fromRawData(buffer);
        expectSameFields(original, copy);
    }
}

TEST(FSSyncRecord, RowUsesTheRecordsOwnKeysAndTypes) {
    const FSSyncRecord record = fullRecord(0);
    const Quillo::VariantRowPtr row = record.toVariantRow();
    EXPECT_EQ(VariantField::INT32, row->getField("FSTYPE").getType());
    EXPECT_EQ(VariantField::INT64, row->getField("FSSIZE").getType());
    EXPECT_EQ(VariantField::INT64, row->getField("FSMODIFIED").getType());
    for (const char* key : {"FSNAME", "FSPARENT", "FSFULLPATH", "FSATTRIBS", "FSFLAGS", "FSFRIENDLY"})
        EXPECT_EQ(VariantField::STRING, row->getField(key).getType()) << key;
    // The nine own keys plus the base record's six.
    EXPECT_EQ(15u, row->getNumFields());
}

TEST(FSSyncRecord, RowWithMissingKeysFillsEmptyValues) {
    VariantRow partial;
    partial["FSNAME"] = VariantField(std::string("only-name"));
    partial["FSSIZE"] = VariantField(std::int64_t(77));
    // The buffer is sized from the row itself, so a failed write means the row form broke, not
    // that the buffer was too small.
    RawDataPtr buffer(new RawData(partial.getSize()));
    ASSERT_TRUE(partial.write(*buffer));

    FSSyncRecord record;
    record.fromRawData(buffer);
    EXPECT_EQ("only-name", record.getName());
    EXPECT_EQ(77, record.getSize());
    // A missing FSTYPE reads as 0, not as the -1 of a default-constructed record.
    EXPECT_EQ(0, record.getType());
    EXPECT_TRUE(record.getFullPath().empty());
    EXPECT_TRUE(record.getFriendly().empty());
    EXPECT_TRUE(record.objId.isNull());

    // Bytes that hold no row at all, and no buffer: still no error, every field empty.
    const std::string junk = "\xff\x00\x13garbage";
    RawDataPtr garbage(new RawData(junk.data(), junk.size()));
    RawDataPtr none;
    // Each case starts from a fully filled record, so the checks prove that fromRawData clears
    // earlier values, base fields such as updatedPeer included, rather than leaving them in place.
    for (RawDataPtr* input : {&garbage, &none}) {
        FSSyncRecord filled = fullRecord(0);
        filled.fromRawData(*input);
        EXPECT_TRUE(filled.getName().empty());
        EXPECT_EQ(0, filled.getSize());
        EXPECT_TRUE(filled.updatedPeer.empty());
    }
}

TEST(FSSyncRecord, OnlyDeletedOneIsATombstone) {
    EXPECT_FALSE(fullRecord(0).isDeleted());
    EXPECT_TRUE(fullRecord(1).isDeleted());
    EXPECT_FALSE(fullRecord(2).isDeleted());
}

TEST(FSSyncRecord, CopyOfATombstoneIsATombstone) {
    const FSSyncRecord tombstone = fullRecord(1);
    const FSSyncRecord copy(tombstone);
    EXPECT_TRUE(copy.isDeleted());
    expectSameFields(tombstone, copy);
}

TEST(FSSyncRecord, ScanConstructorLeavesBaseAtDefaults) {
    const Poco::UUID id = Poco::UUIDGenerator::defaultGenerator().createRandom();
    // This constructor takes the id directly with no base record, so versions, peers and deleted
    // keep the defaults of an empty record.
    const FSSyncRecord record(id, 0, "f", "", "f", 0, 0, "", "", "me");
    EXPECT_EQ(id, record.objId);
    EXPECT_EQ(0, record.updatedVersion);
    EXPECT_TRUE(record.updatedPeer.empty());
    EXPECT_FALSE(record.isDeleted());
    EXPECT_EQ(0, record.getType());
}
