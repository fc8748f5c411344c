#include "connector/OffsetFilePartSource.h"

#include <Poco/Path.h>

namespace Quillo {

OffsetFilePartSource::OffsetFilePartSource(const std::string& path)
    : m_filename(Poco::Path(path).getFileName()), m_stream(path, std::ios::in | std::ios::binary) {}

OffsetFilePartSource::~OffsetFilePartSource() {
    m_stream.close();
}

std::istream& OffsetFilePartSource::stream() {
    return m_stream;
}

const std::string& OffsetFilePartSource::filename() const {
    return m_filename;
}

} // namespace Quillo
