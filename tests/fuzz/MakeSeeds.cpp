// Writes the seed inputs of the fuzz corpus: valid forms of each parser's input and a few
// malformed ones next to them. Usage: basekit_fuzz_seeds <corpus folder>
#include "basekit/DataSyncRecord.h"
#include "basekit/Message.h"
#include "basekit/Util.h"
#include "basekit/VariantRow.h"

#include <cstdio>
#include <fstream>
#include <string>
#include <sys/stat.h>

using namespace Quillo;

namespace {

std::string g_root;

// Creates the target's subfolder on every call and ignores the result, so an existing folder is no
// error. The file is truncated on opening, so running again replaces each seed. Binary mode writes
// zero bytes unchanged.
void save(const std::string& target, const std::string& name, const std::string& bytes) {
    ::mkdir((g_root + "/" + target).c_str(), 0755);
    std::ofstream out(g_root + "/" + target + "/" + name, std::ios::binary);
    out << bytes;
}

// Sizes the buffer with getSize() so that write can fill it, then returns the serialized row as a
// byte string.
std::string bytesOf(const VariantRow& row) {
    RawData buffer(row.getSize());
    row.write(buffer);
    return buffer.toString();
}

// A file row as a synced record: the FS fields describe a 2048-byte file named by path, then
// saveBase adds the fields of a DataSyncRecord whose id is made from the path.
VariantRow recordRow(const std::string& path, std::int64_t version) {
    VariantRow row;
    row["FSTYPE"] = VariantField(std::int32_t(1));
    row["FSNAME"] = VariantField(path);
    row["FSPARENT"] = VariantField("");
    row["FSFULLPATH"] = VariantField(path);
    row["FSSIZE"] = VariantField(std::int64_t(2048));
    row["FSMODIFIED"] = VariantField(std::int64_t(137000000000000000LL));
    row["FSATTRIBS"] = VariantField("x,");
    row["FSFLAGS"] = VariantField("");
    row["FSFRIENDLY"] = VariantField("laptop");
    DataSyncRecord(Util::createUUIDFromString(path), version, "SYNCSERVER", 1, "client", 0).saveBase(row);
    return row;
}

} // namespace

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: %s <corpus folder>\n", argv[0]);
        return 2;
    }
    // Must be set before the first save, because save builds every path from it.
    g_root = argv[1];
    ::mkdir(g_root.c_str(), 0755);

    // Holds one field of each kind built here: empty, 32-bit, 64-bit, text and raw bytes. The
    // value 1 << 40 does not fit in 32 bits.
    VariantRow every;
    every["e"] = VariantField();
    every["i"] = VariantField(std::int32_t(-7));
    every["l"] = VariantField(std::int64_t(1) << 40);
    every["s"] = VariantField("text");
    every["r"] = VariantField(RawData("\x00\x01\x02", 3));
    const std::string record = bytesOf(recordRow("a.txt", 3));
    VariantRow payload;
    // The bytes of the two records are nested as raw fields named "0" and "1", so this row holds
    // rows.
    payload["0"] = VariantField(RawData(record.data(), record.size()));
    const std::string second = bytesOf(recordRow("dir/b.bin", 4));
    payload["1"] = VariantField(RawData(second.data(), second.size()));
    const std::string payloadBytes = bytesOf(payload);

    save("row", "empty", bytesOf(VariantRow()));
    save("row", "every_type", bytesOf(every));
    save("row", "record", record);
    save("row", "payload", payloadBytes);
    // Cut at half the record's length, rounded down.
    save("row", "bad_truncated", record.substr(0, record.size() / 2));
    // The hand-made byte strings pass their lengths explicitly because they hold zero bytes, where
    // the const char* constructor would stop.
    save("row", "bad_magic", std::string("QX\x01\x00\x00\x00\x00", 7));
    save("row", "bad_huge_count", std::string("QR\x01\xff\xff\xff\xff\x00\x00\x00", 10));
    save("row", "bad_twice",
         std::string("QR\x01\x02\x00\x00\x00\x01\x00"
                     "a\x00\x01\x00"
                     "a\x00",
                     15));
    save("row", "bad_type",
         std::string("QR\x01\x01\x00\x00\x00\x01\x00"
                     "a\x09",
                     11));

    Message reply("sync", "GETSYNCDELTA");
    VariantRow& ds = reply.getRow("DataSync");
    ds["LocalStatus"] = VariantField("client:3");
    ds["RemoteStatus"] = VariantField("SYNCSERVER:4;client:3");
    ds["RemotePeer"] = VariantField("SYNCSERVER");
    ds["DOWNLOADBASEPATH"] = VariantField("/sync/user");
    ds["QUILLO_SYNC_PROTOCOL_VERSION"] = VariantField("2");
    // The payload row becomes the reply's raw data, so flatten writes rows inside a message.
    reply.setRawData(RawDataPtr(new RawData(payloadBytes.data(), payloadBytes.size())));
    const std::string replyBytes = reply.flatten()->toString();
    Message bare("sync", "GETDELTAFAIL");
    Message emptyPayload("sync", "ENDTRANSACTION");
    emptyPayload.getRow("DataSync")["Operation"] = VariantField("DeltaList");
    emptyPayload.setRawData(RawDataPtr(new RawData(bytesOf(VariantRow()).data(), 7)));

    save("message", "delta_reply", replyBytes);
    save("message", "bare", bare.flatten()->toString());
    save("message", "empty_payload", emptyPayload.flatten()->toString());
    // Drops the last three bytes of a valid message.
    save("message", "bad_truncated", replyBytes.substr(0, replyBytes.size() - 3));
    // Adds one byte after the end of a valid message.
    save("message", "bad_trailing", replyBytes + "x");
    save("message", "bad_row_count",
         std::string("QM\x01\x01\x00"
                     "a\x01\x00"
                     "c\xff\xff\xff\xff\x00",
                     14));
    save("message", "bad_payload_flag",
         std::string("QM\x01\x01\x00"
                     "a\x01\x00"
                     "c\x00\x00\x00\x00\x07",
                     14));

    // Status sets are text: name:number pairs joined by ";", as the valid seeds show.
    save("statusset", "empty", "");
    save("statusset", "one", "SYNCSERVER:12");
    save("statusset", "two", "6f3c1a52-8e0b-4d7a-9c41-2b5e7d9a0f13:3;SYNCSERVER:12");
    save("statusset", "encoded", "a%3Bb%3Ac%25d%20e:3;:5;neg:-1");
    save("statusset", "bad_trailing", "a:1;");
    save("statusset", "bad_percent", "a%4:1");
    // One more than the largest 64-bit signed value, 9223372036854775807.
    save("statusset", "bad_overflow", "a:9223372036854775808");
    // The same name appears twice.
    save("statusset", "bad_twice", "a:1;a:2");
    return 0;
}
