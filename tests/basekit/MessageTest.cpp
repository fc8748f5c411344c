/*
 * Checks the message wire form and both ways of reading it. A sample delta reply is flattened and
 * rebuilt through the byte constructor, which must keep names, rows and payload, tell an absent
 * payload from an empty one, produce an exact byte layout, and reject any truncation, trailing
 * byte or malformed structure with nothing kept. MessageUtil must refuse empty names. The
 * streaming MessageReader is fed the same bytes through a callback in pieces of various sizes and
 * must agree with the byte constructor, delivering payload fields one at a time and reporting
 * payload bytes that are not a row.
 */
#include "basekit/Message.h"
#include "basekit/MessageReader.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <utility>
#include <vector>

using Quillo::Message;
using Quillo::MessagePtr;
using Quillo::MessageReader;
using Quillo::MessageUtil;
using Quillo::RawData;
using Quillo::RawDataPtr;
using Quillo::VariantField;
using Quillo::VariantRow;

namespace {

// A delta reply as the server sends it: status fields and a payload row of two record rows.
MessagePtr sampleMessage() {
    MessagePtr msg = MessageUtil::createNewMessage("sync", "GETSYNCDELTA");
    VariantRow& ds = msg->getRow("DataSync");
    ds["RemoteStatus"] = VariantField("SYNCSERVER:12");
    ds["QUILLO_SYNC_PROTOCOL_VERSION"] = VariantField("2");
    // Calling getRow without assigning adds an empty row, so the round trip also covers a row with
    // no fields.
    msg->getRow("Empty");
    VariantRow payload;
    // Each record is serialized into its own bytes and stored as a raw field named "0" or "1",
    // making the payload a row of rows.
    for (int i = 0; i < 2; ++i) {
        VariantRow record;
        record["FSNAME"] = VariantField("file" + std::to_string(i));
        record["FSSIZE"] = VariantField(std::int64_t(1000 + i));
        RawData bytes(record.getSize());
        record.write(bytes);
        payload[std::to_string(i)] = VariantField(bytes);
    }
    RawDataPtr body(new RawData(payload.getSize()));
    payload.write(*body);
    msg->setRawData(body);
    return msg;
}

// An invalid message must hold nothing at all, so no half-parsed names, rows or payload remain
// after a failed read.
void expectEmptyInvalid(const Message& msg, const std::string& what) {
    EXPECT_FALSE(msg.isValid()) << what;
    EXPECT_EQ(msg.getApplication(), "") << what;
    EXPECT_EQ(msg.getCommand(), "") << what;
    EXPECT_TRUE(msg.getRows().empty()) << what;
    EXPECT_FALSE(msg.getRawData()) << what;
}

// A message read as it arrives, `piece` bytes at a time; `given` counts the bytes handed over.
struct Streamed {
    bool headRead = false;
    MessageReader::Outcome outcome = MessageReader::Malformed;
    Message head{"", ""};
    std::vector<std::pair<std::string, VariantField>> fields;
    std::vector<std::size_t> givenAtField; // bytes handed over when each field was taken
};

// The source callback copies at most min(room, piece, bytes left) and returns 0 once everything is
// handed over: with 10 bytes and pieces of 7 it gives 7, then 3, then 0, assuming room of 7 or
// more.
Streamed readStreamed(const std::uint8_t* data, std::size_t size, std::size_t piece) {
    Streamed read;
    std::size_t given = 0;
    MessageReader reader([&](std::uint8_t* into, std::size_t room) {
        const std::size_t n = std::min(room, std::min(piece, size - given));
        if (n > 0)
            std::memcpy(into, data + given, n);
        given += n;
        return n;
    });
    // When the head cannot be read, readPayload is never called and the outcome stays Malformed as
    // initialized.
    read.headRead = reader.readHead(read.head);
    if (read.headRead)
        read.outcome = reader.readPayload([&](const std::string& name, const VariantField& field) {
            read.fields.emplace_back(name, field);
            read.givenAtField.push_back(given);
        });
    return read;
}

} // namespace

TEST(Message, FlattenAndRebuildKeepEverything) {
    const MessagePtr msg = sampleMessage();
    const RawDataPtr bytes = msg->flatten();
    ASSERT_TRUE(bytes);
    const Message back(bytes->getData(), bytes->getSize());
    ASSERT_TRUE(back.isValid());
    EXPECT_EQ(back.getApplication(), "sync");
    EXPECT_EQ(back.getCommand(), "GETSYNCDELTA");
    EXPECT_EQ(back.getRows(), msg->getRows());
    ASSERT_TRUE(back.getRawData());
    EXPECT_EQ(*back.getRawData(), *msg->getRawData());

    // The payload is parsed again down to a nested record, so the test shows that row bytes inside
    // raw fields survive flattening.
    VariantRow payload;
    ASSERT_TRUE(payload.read(*back.getRawData()));
    ASSERT_EQ(payload.getNumFields(), 2u);
    VariantRow record;
    ASSERT_TRUE(record.read(*payload.getField("1").getRawData()));
    EXPECT_EQ(record.getField("FSNAME").getString(), "file1");
}

TEST(Message, PayloadAbsentEmptyAndLargeAreDistinct) {
    Message none("sync", "X");
    RawDataPtr bytes = none.flatten();
    // Passes a char pointer where the other calls pass byte pointers, so both constructor forms
    // are exercised.
    Message backNone(reinterpret_cast<const char*>(bytes->getData()), bytes->getSize());
    ASSERT_TRUE(backNone.isValid());
    // An absent payload reads back as null, while the empty one below reads back as a present
    // buffer of size 0.
    EXPECT_FALSE(backNone.getRawData());

    Message empty("sync", "X");
    empty.setRawData(RawDataPtr(new RawData()));
    bytes = empty.flatten();
    Message backEmpty(bytes->getData(), bytes->getSize());
    ASSERT_TRUE(backEmpty.isValid());
    ASSERT_TRUE(backEmpty.getRawData());
    EXPECT_EQ(backEmpty.getRawData()->getSize(), 0u);

    Message large("sync", "X");
    RawDataPtr big(new RawData(5 * 1024 * 1024));
    // The last byte is set so the tail of the 5 MiB buffer holds a known nonzero value that the
    // comparison must find.
    big->getData()[big->getSize() - 1] = 0xAB;
    large.setRawData(big);
    bytes = large.flatten();
    Message backLarge(bytes->getData(), bytes->getSize());
    ASSERT_TRUE(backLarge.isValid());
    EXPECT_EQ(*backLarge.getRawData(), *big);
}

TEST(Message, LayoutMatchesTheDocumentedForm) {
    Message msg("ab", "C");
    msg.getRow("r")["x"] = VariantField(std::int32_t(1));
    msg.setRawData(RawDataPtr(new RawData("PQ", 2)));
    const std::uint8_t expected[] = {'Q', 'M', 1,                   // magic, format
                                     2,   0,   'a', 'b', 1, 0, 'C', // application, command
                                     1,   0,   0,   0,              // one row
                                     1,   0,   'r', 15,  0, 0, 0,   // its name and length
                                     'Q', 'R', 1,   1,   0, 0, 0,   1, 0, 'x', 1,
                                     1,   0,   0,   0,   1, 2, 0,   0, 0, 'P', 'Q'}; // payload
    // The whole byte sequence is compared, so any change to the wire form fails here.
    const RawDataPtr bytes = msg.flatten();
    ASSERT_EQ(bytes->getSize(), sizeof expected);
    EXPECT_EQ(*bytes, RawData(expected, sizeof expected));
}

TEST(Message, EveryTruncationAndAnyTrailingByteIsRejected) {
    const RawDataPtr bytes = sampleMessage()->flatten();
    // Every proper prefix, from zero bytes to one short of the whole, must be rejected, as must
    // one extra byte and a null pointer: only the exact length parses.
    for (std::size_t cut = 0; cut < bytes->getSize(); ++cut)
        expectEmptyInvalid(Message(bytes->getData(), cut), "cut at " + std::to_string(cut));
    RawData longer(bytes->getData(), bytes->getSize());
    longer.resize(longer.getSize() + 1);
    expectEmptyInvalid(Message(longer.getData(), longer.getSize()), "trailing byte");
    expectEmptyInvalid(Message(static_cast<const std::uint8_t*>(nullptr), 0), "null");
}

TEST(Message, MalformedStructureIsRejected) {
    // Header "Q M 1", application "a", command "c".
    const std::vector<std::uint8_t> head = {'Q', 'M', 1, 1, 0, 'a', 1, 0, 'c'};
    const std::vector<std::uint8_t> emptyRow = {'Q', 'R', 1, 0, 0, 0, 0};
    struct Case {
        const char* what;
        std::vector<std::uint8_t> tail;
    };
    // Each tail is appended after the shared head, so the head itself is well formed and only the
    // named defect can cause rejection.
    std::vector<Case> cases = {
        {"row count beyond the input", {0xFF, 0xFF, 0xFF, 0xFF, 0}},
        {"payload flag 2", {0, 0, 0, 0, 2}},
        {"payload length beyond the input", {0, 0, 0, 0, 1, 5, 0, 0, 0, 'x'}},
    };
    std::vector<std::uint8_t> loose = {1, 0, 0, 0, 1, 0, 'r', 8, 0, 0, 0}; // row claims 8, holds 7
    loose.insert(loose.end(), emptyRow.begin(), emptyRow.end());
    loose.push_back(0);
    loose.push_back(0);
    cases.push_back({"row shorter than its length", loose});
    // Two rows that both carry the name r, each well formed on its own.
    std::vector<std::uint8_t> twice = {2, 0, 0, 0};
    for (int i = 0; i < 2; ++i) {
        const std::uint8_t entry[] = {1, 0, 'r', 7, 0, 0, 0};
        twice.insert(twice.end(), entry, entry + sizeof entry);
        twice.insert(twice.end(), emptyRow.begin(), emptyRow.end());
    }
    twice.push_back(0);
    cases.push_back({"row name twice", twice});
    std::vector<std::uint8_t> badRow = {1, 0, 0, 0, 1, 0, 'r', 7, 0, 0, 0, 'Q', 'X', 1, 0, 0, 0, 0, 0};
    cases.push_back({"malformed row", badRow});

    for (const Case& c : cases) {
        std::vector<std::uint8_t> bytes = head;
        bytes.insert(bytes.end(), c.tail.begin(), c.tail.end());
        expectEmptyInvalid(Message(bytes.data(), bytes.size()), c.what);
    }
    // Starts as a row does, like emptyRow, instead of as a message.
    const std::vector<std::uint8_t> wrongMagic = {'Q', 'R', 1, 0, 0, 0, 0, 0, 0, 0, 0, 0};
    expectEmptyInvalid(Message(wrongMagic.data(), wrongMagic.size()), "wrong magic");
}

TEST(MessageUtil, RefusesEmptyNames) {
    EXPECT_FALSE(MessageUtil::createNewMessage("", "GETSYNCDELTA"));
    EXPECT_FALSE(MessageUtil::createNewMessage("sync", ""));
    const MessagePtr msg = MessageUtil::createNewMessage("sync", "ENDTRANSACTION");
    ASSERT_TRUE(msg);
    EXPECT_TRUE(msg->isValid());
    // A new message has no DataSync row; reading through getRow creates it empty, so hasRow is
    // true afterwards.
    EXPECT_FALSE(msg->hasRow("DataSync"));
    EXPECT_TRUE(msg->getRow("DataSync").getField("RemoteStatus").getString().empty());
    EXPECT_TRUE(msg->hasRow("DataSync"));
    EXPECT_FALSE(msg->getRawData());
}

// The reader for replies too large to hold takes what the byte constructor takes, in pieces of any
// size, and hands the payload's fields on while the rest of the bytes are still to come.
TEST(MessageReader, AgreesWithTheByteConstructorPieceByPiece) {
    const RawDataPtr bytes = sampleMessage()->flatten();
    const Message whole(bytes->getData(), bytes->getSize());
    // Pieces of 1 and 7 bytes split fields across calls; 100000 covers the whole sample in one
    // call.
    for (std::size_t piece : {std::size_t(1), std::size_t(7), std::size_t(100000)}) {
        const Streamed read = readStreamed(bytes->getData(), bytes->getSize(), piece);
        ASSERT_TRUE(read.headRead) << piece;
        EXPECT_EQ(MessageReader::Whole, read.outcome) << piece;
        EXPECT_EQ(whole.getApplication(), read.head.getApplication());
        EXPECT_EQ(whole.getCommand(), read.head.getCommand());
        EXPECT_EQ(whole.getRows(), read.head.getRows());
        // The reader's head carries no raw data, because the payload reaches the callback field by
        // field instead.
        EXPECT_FALSE(read.head.getRawData());
        VariantRow payload;
        ASSERT_TRUE(payload.read(*whole.getRawData()));
        ASSERT_EQ(payload.getNumFields(), read.fields.size());
        for (const auto& field : read.fields)
            EXPECT_EQ(payload.getField(field.first), field.second) << field.first;
        if (piece == 1) { // the first field was taken before the second's bytes came
            EXPECT_LT(read.givenAtField.front(), read.givenAtField.back());
        }
    }
    // Every cut either fails at the head or ends Malformed; no prefix is reported as Whole.
    for (std::size_t cut = 0; cut < bytes->getSize(); ++cut) {
        const Streamed read = readStreamed(bytes->getData(), cut, 3);
        EXPECT_TRUE(!read.headRead || read.outcome == MessageReader::Malformed) << "cut at " << cut;
    }
    RawData longer(bytes->getData(), bytes->getSize());
    longer.resize(longer.getSize() + 1);
    // One trailing byte after a complete message also turns the outcome into Malformed.
    EXPECT_EQ(MessageReader::Malformed, readStreamed(longer.getData(), longer.getSize(), 5).outcome);
}

TEST(MessageReader, PayloadsThatAreNoRowOrNoneAtAll) {
    struct Case {
        const char* what;
        RawDataPtr payload;
        MessageReader::Outcome outcome;
        std::size_t fields;
    };
    VariantRow two;
    two["0"] = VariantField("a");
    two["1"] = VariantField("b");
    RawDataPtr cut(new RawData(two.getSize()));
    two.write(*cut);
    // Dropping the last two bytes cuts the second field, so the reader hands over the first field
    // and then reports PayloadNotARow, hence one field in that case.
    cut->resize(cut->getSize() - 2); // the second field breaks off inside the payload
    const std::vector<Case> cases = {
        {"no payload", RawDataPtr(), MessageReader::Whole, 0},
        {"empty payload", RawDataPtr(new RawData()), MessageReader::Whole, 0},
        {"payload bytes that are no row", RawDataPtr(new RawData("not a row", 9)), MessageReader::PayloadNotARow, 0},
        {"row cut inside the payload", cut, MessageReader::PayloadNotARow, 1},
    };
    for (const Case& c : cases) {
        Message msg("sync", "BEGINTRANSACTION");
        msg.getRow("DataSync")["RemoteStatus"] = VariantField("SYNCSERVER:3");
        msg.setRawData(c.payload);
        const RawDataPtr bytes = msg.flatten();
        // The byte constructor accepts every case, including payload bytes that are no row,
        // because it keeps the payload as opaque bytes; only the reader tells these cases apart.
        ASSERT_TRUE(Message(bytes->getData(), bytes->getSize()).isValid()) << c.what;
        const Streamed read = readStreamed(bytes->getData(), bytes->getSize(), 4);
        ASSERT_TRUE(read.headRead) << c.what;
        EXPECT_EQ(c.outcome, read.outcome) << c.what;
        EXPECT_EQ(c.fields, read.fields.size()) << c.what;
        // The head's rows arrive intact whatever the payload outcome.
        EXPECT_EQ("SYNCSERVER:3", read.head.getRows().at("DataSync").getField("RemoteStatus").getString()) << c.what;
    }
}
