#pragma once

#include "basekit/RawData.h"
#include "basekit/VariantField.h"

#include <boost/shared_ptr.hpp>

#include <cstddef>
#include <functional>
#include <map>
#include <string>

namespace Quillo {

namespace Detail {
class ByteReader;
class SourceReader;
} // namespace Detail

// Named typed fields, written to and read from bytes (messages, records) or a small XML file
// (the client configuration file). The byte layout is described in docs/sync-model.md.
class VariantRow {
public:
    typedef std::map<std::string, VariantField> FieldMap;

    // Adds an empty field when the name is missing.
    VariantField& operator[](const std::string& name) { return m_fields[name]; }
    bool hasField(const std::string& name) const { return m_fields.count(name) != 0; }
    // The field, or an empty one when missing; never adds.
    const VariantField& getField(const std::string& name) const;
    void removeField(const std::string& name) { m_fields.erase(name); }
    std::size_t getNumFields() const { return m_fields.size(); }
    const FieldMap& getFields() const { return m_fields; }
    void clear() { m_fields.clear(); }

    // Exact number of bytes write(RawData&) needs.
    std::size_t getSize() const;

    // Byte form. write fails (false) when the buffer is smaller than getSize(); it writes from the
    // start of the buffer. read replaces the fields; on malformed bytes it returns false and leaves
    // the row empty.
    bool write(RawData& buffer) const;
    // As above into `size` bytes at `out`.
    bool write(std::uint8_t* out, std::size_t size) const;
    bool read(const RawData& buffer);
    bool read(const std::uint8_t* data, std::size_t size);
    // As above; `used` receives the number of bytes the row took (bytes after it are not looked at).
    bool read(const std::uint8_t* data, std::size_t size, std::size_t& used);

    // Reads the byte form one field at a time, handing each to `take` without building the row:
    // for rows too large to hold twice. False on malformed bytes (the fields before were handed on).
    static bool forEachField(const RawData& buffer,
                             const std::function<void(const std::string& name, const VariantField& field)>& take);
    // As above from bytes as they arrive: reads the row from `in` and nothing after it. The row
    // must fit what is left of the reader's region.
    static bool forEachField(Detail::SourceReader& in,
                             const std::function<void(const std::string& name, const VariantField& field)>& take);

    // File form: a small readable XML document, one element per field. write replaces the file
    // atomically (temporary file, then rename). read returns false for a missing, unreadable or
    // malformed file and then leaves the row empty.
    bool write(const std::string& path) const;
    bool read(const std::string& path);

    bool operator==(const VariantRow& other) const { return m_fields == other.m_fields; }

private:
    // One field of the byte form; fills text and raw values in place.
    template <class Reader> static bool readField(Reader& in, std::string& name, VariantField& field);
    template <class Reader>
    static bool forEachFieldIn(Reader& in,
                               const std::function<void(const std::string& name, const VariantField& field)>& take);

    FieldMap m_fields;
};

typedef boost::shared_ptr<VariantRow> VariantRowPtr;

} // namespace Quillo
