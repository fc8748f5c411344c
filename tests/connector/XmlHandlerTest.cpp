/*
 * Checks how QuilloXmlHandler::parseRecords turns each element with the record's name into one map
 * from child element names to their text, collected in document order. The table pins the rules:
 * whitespace is kept, the last repeated key wins, nested text goes under the name started most
 * recently, namespace prefixes are ignored, and names are case-sensitive. CDATA and entities are
 * decoded, while attributes, comments and elements outside a record are dropped. Malformed or
 * empty bodies must throw a Poco exception.
 */
#include "connector/QuilloXmlHandler.h"

#include <Poco/Exception.h>
#include <gtest/gtest.h>

#include <sstream>

using Quillo::KeyValueList;
using Quillo::QuilloXmlHandler;

namespace {

typedef std::vector<std::map<std::string, std::string>> Records;

// Each shared record is copied into a plain map, so that records compare by value.
Records parse(const std::string& recordName, const std::string& xml) {
    std::istringstream in(xml);
    KeyValueList list = QuilloXmlHandler::parseRecords(recordName, in);
    Records out;
    for (const auto& map : list)
        out.push_back(*map);
    return out;
}

struct Case {
    const char* name;
    const char* record;
    const char* xml;
    Records expected;
};

} // namespace

TEST(XmlHandler, RecordTable) {
    const Case cases[] = {
        {"command reply",
         "command",
         "<?xml version=\"1.0\"?><root>\n  <command>\n    <result>1</result>\n    <message>ok</message>\n"
         "  </command>\n</root>",
         {{{"result", "1"}, {"message", "ok"}}}},
        {"spaces and line breaks kept",
         "command",
         "<command><result> 1 </result><message>a\nb</message></command>",
         {{{"result", " 1 "}, {"message", "a\nb"}}}},
        {"empty child and repeated key",
         "r",
         "<x><r><a/><b>1</b><b>2</b></r></x>",
         {{{"a", ""}, {"b", "2"}}}},
        {"nested child stores under last started name", "r", "<r><a><b>x</b>y</a></r>", {{{"b", "xy"}}}},
        {"record inside record of same name",
         "r",
         "<x><r><p>1</p><r><q>2</q></r></r></x>",
         {{{"q", "2"}}, {{"q", "2"}}}},
        {"namespace prefix matches local name",
         "lock",
         "<n:root xmlns:n=\"urn:q\"><n:lock><n:success>1</n:success></n:lock></n:root>",
         {{{"success", "1"}}}},
        {"record without children", "info", "<root><info/><info></info></root>", {{}, {}}},
        {"no record element", "info", "<root><other><a>1</a></other></root>", {}},
        {"several records in document order",
         "entry",
         "<root><entry><n>a</n></entry><entry><n>b</n></entry><entry><n>c</n></entry></root>",
         {{{"n", "a"}}, {{"n", "b"}}, {{"n", "c"}}}},
        {"names are case-sensitive", "Command", "<root><command><result>1</result></command></root>", {}},
        {"CDATA and entities reach the value",
         "c",
         "<c><m><![CDATA[<b>&]]> &amp; &lt;</m></c>",
         {{{"m", "<b>& & <"}}}},
        {"comments and attributes ignored",
         "c",
         "<c id=\"7\"><!-- note --><m k=\"v\">t</m></c>",
         {{{"m", "t"}}}},
        {"elements outside a record are not stored",
         "c",
         "<root><top>1</top><c><m>2</m></c><after>3</after></root>",
         {{{"m", "2"}}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(parse(c.record, c.xml), c.expected);
    }
}

TEST(XmlHandler, MalformedOrEmptyBodyRaisesParserException) {
    for (const char* xml :
         {"", "not xml at all", "<root><command><result>1</result></root>", "{\"result\":1}"}) {
        SCOPED_TRACE(xml);
        std::istringstream in(xml);
        // Each of these inputs must throw Poco::Exception, or a subclass of it, rather than return
        // an empty list.
        EXPECT_THROW(QuilloXmlHandler::parseRecords("command", in), Poco::Exception);
    }
}

TEST(XmlHandler, MissingKeyReadsEmptyAndRecordsAreShared) {
    std::istringstream in("<r><a>1</a></r>");
    KeyValueList list = QuilloXmlHandler::parseRecords("r", in);
    ASSERT_EQ(list.size(), 1u);
    // operator[] on the shared map inserts the missing key with an empty value, so the stored
    // record itself gains it, as count() then shows.
    EXPECT_EQ((*list[0])["missing"], "");
    EXPECT_EQ(list[0]->count("missing"), 1u);

    QuilloXmlHandler handler("r");
    // A handler that has only started a document holds no records.
    handler.startDocument();
    KeyValueList first = handler.getRecords();
    EXPECT_TRUE(first.empty());
}
