#pragma once

#include "store/FSSyncRecord.h"

#include <cstdint>
#include <string>
#include <vector>

namespace TransferTest {

constexpr std::int64_t kSecond = 10000000; // record time units (100 ns) per second
// 2012-03-19 14:05:09 UTC in record time units (100 ns since 1582-10-15), a whole second.
constexpr std::int64_t kBaseTime = 1332165909LL * kSecond + 122192928000000000LL;

// A record as the server sends it in a delta: id from the path, name and parent split from it,
// updated by the peer "server" in `version`, created by `createdPeer`.
struct RecordSpec {
    std::string fullPath;
    std::int32_t type = 1;
    std::int64_t size = 0;
    std::int64_t modified = 0;
    bool deleted = false;
    std::int64_t version = 2;
    std::string createdPeer = "server";
    std::string friendly = "laptop";
    std::string attribs;
};
Quillo::Sync::FSSyncRecordPtr makeRecord(const RecordSpec& wanted);
Quillo::Sync::FSSyncRecordPtr fileRecord(const std::string& fullPath, std::int64_t size,
                                         std::int64_t modified = kBaseTime);
Quillo::Sync::FSSyncRecordPtr folderRecord(const std::string& fullPath);
Quillo::Sync::FSSyncRecordPtr deletedRecord(const std::string& fullPath, std::int32_t type = 1);

// File modification times in record units.
void setModified(const std::string& path, std::int64_t modified);
std::int64_t modifiedOf(const std::string& path);

// The names in a folder, sorted; empty when it cannot be listed.
std::vector<std::string> listNames(const std::string& folder);

} // namespace TransferTest
