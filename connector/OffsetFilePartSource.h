#pragma once

#include <Poco/FileStream.h>
#include <Poco/Net/PartSource.h>

#include <string>

namespace Quillo {

// Multipart part that sends a local file from a byte offset to its end. The upload positions the
// stream before the part is handed to the form, so a resumed upload's content starts exactly at
// the offset it announces.
class OffsetFilePartSource : public Poco::Net::PartSource {
public:
    // Opens the file for reading; the file name sent with the part is its last path element.
    explicit OffsetFilePartSource(const std::string& path);
    ~OffsetFilePartSource() override;

    std::istream& stream() override;
    const std::string& filename() const override;

private:
    std::string m_filename;
    Poco::FileInputStream m_stream;
};

} // namespace Quillo
