/*
 * Exercises the activity log of FSSyncDB: building and labelling FSActivity entries, the growing
 * row ids that addActivity and addActivities give them, the trim that cuts the ACTIVITY table back
 * to its newest 1001 rows once it passes 2000, the newest-first listing and the two XML reports.
 * ActivityFixture joins a gtest test with DBFixture, so each test starts from a freshly opened
 * database in its own temp folder. RawDB opens a second connection on the same file to count rows,
 * read raw values, drop the table or add rows that the tested object did not make.
 */
#include "basekit/Util.h"
#include "store/FSActivity.h"
#include "tests/store/DBTestSupport.h"

#include <Poco/DateTime.h>
#include <Poco/Exception.h>
#include <Poco/Timespan.h>
#include <boost/make_shared.hpp>
#include <gtest/gtest.h>

using Quillo::Sync::FSActivity;
using Quillo::Sync::FSActivityList;
using Quillo::Sync::FSActivityPtr;
using StoreTest::DBFixture;
using StoreTest::RawDB;

namespace {

// Every entry made here has level 2, the path "dir/" plus its message and the name "friend"; only
// the date, type and message vary, so reports can be matched on fixed text.
FSActivityPtr activityAt(const Poco::DateTime& when, int type = 1, const std::string& message = "m") {
    FSActivityPtr a = boost::make_shared<FSActivity>(2, type, message, "dir/" + message, "friend");
    a->date = when;
    return a;
}

// Fixed starting point for dated entries; the min(DATE) checks compare against the stored text of
// BASE plus some seconds.
const Poco::DateTime BASE(2020, 1, 1, 0, 0, 0);

// Shifts by whole seconds, so plusSeconds(BASE, 1000) is 2020-01-01 00:16:40.
Poco::DateTime plusSeconds(const Poco::DateTime& base, int seconds) {
    return base + Poco::Timespan(seconds, 0);
}

// Counts matches that may overlap, since each search restarts one character after the last hit.
std::size_t countOf(const std::string& text, const std::string& part) {
    std::size_t n = 0;
    for (std::size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1))
        ++n;
    return n;
}

// DBFixture's constructor opens the database before each test body and its destructor closes it
// afterwards; a test that reopens the file must call closeDB first.
class ActivityFixture : public ::testing::Test, public DBFixture {};

} // namespace

TEST(FSActivity, NewAndStoredEntries) {
    // Taken before the entry is built, so the entry's date may differ from it by at most a second
    // either way.
    const Poco::DateTime before;
    const FSActivity fresh(2, 3, "msg", "a/b", "who");
    EXPECT_EQ(0, fresh.itemId);
    // Dated in UTC, whatever the local zone.
    EXPECT_LE(std::abs((fresh.date - before).totalSeconds()), 1);

    const FSActivity stored(12, 2, 4, "msg", "a/b", "2011-11-05 08:09:10", "who");
    EXPECT_EQ(12, stored.itemId);
    EXPECT_EQ(Poco::DateTime(2011, 11, 5, 8, 9, 10), stored.date);
    // An impossible month and hour are not clamped: parsing the date text throws.
    EXPECT_THROW(FSActivity(1, 2, 1, "m", "p", "2011-13-45 99:99:99", "w"), Poco::SyntaxException);
}

TEST(FSActivity, TypeLabels) {
    struct Case {
        int type;
        const char* label;
    };
    // Types 0 and 7 have no label of their own and come back as "Download", the label of type 1.
    for (const Case& c : {Case{1, "Download"}, Case{2, "Upload"}, Case{3, "Conflict"}, Case{4, "Delete"},
                          Case{5, "Error"}, Case{7, "Download"}, Case{0, "Download"}})
        EXPECT_STREQ(c.label, Quillo::Sync::activityTypeLabel(c.type)) << c.type;
}

TEST(XmlEscape, SpecialCharactersAndControlBytes) {
    struct Case {
        const char* in;
        const char* out;
    };
    // Text already escaped is escaped again, control bytes become numeric references, and the
    // bytes of a multibyte UTF-8 character pass through unchanged.
    for (const Case& c :
         {Case{"plain text", "plain text"}, Case{"a&b", "a&amp;b"},
          Case{"<tag attr=\"v\">'x'</tag>", "&lt;tag attr=&quot;v&quot;&gt;&apos;x&apos;&lt;/tag&gt;"},
          Case{"line\nnext\t\r\x01", "line&#10;next&#9;&#13;&#x01;"}, Case{"&amp;", "&amp;amp;"},
          Case{"caf\xC3\xA9", "caf\xC3\xA9"}})
        EXPECT_EQ(c.out, Quillo::Util::xmlEscape(c.in));
}

TEST_F(ActivityFixture, EntriesGetGrowingRowIds) {
    FSActivityPtr first = activityAt(BASE);
    FSActivityPtr second = activityAt(plusSeconds(BASE, 1));
    // addActivity writes the new row id back into the entry it was given.
    ASSERT_TRUE(db.addActivity(first));
    ASSERT_TRUE(db.addActivity(second));
    EXPECT_GT(first->itemId, 0);
    EXPECT_GT(second->itemId, first->itemId);

    // Ids are never reused, also after the log was emptied.
    ASSERT_TRUE(db.clearActivities());
    FSActivityPtr third = activityAt(plusSeconds(BASE, 2));
    ASSERT_TRUE(db.addActivity(third));
    EXPECT_GT(third->itemId, second->itemId);

    FSActivityList list;
    ASSERT_TRUE(db.getActivities(list));
    ASSERT_EQ(1u, list.size());
    EXPECT_EQ(third->itemId, list[0]->itemId);
    // After the only row is deleted by its id, listing still succeeds and returns nothing.
    EXPECT_TRUE(db.deleteActivity(third->itemId));
    list.clear();
    ASSERT_TRUE(db.getActivities(list));
    EXPECT_TRUE(list.empty());
}

TEST_F(ActivityFixture, TableIsTrimmedOnlyAboveTwoThousandRows) {
    for (int i = 0; i < 2000; ++i)
        ASSERT_TRUE(db.addActivity(activityAt(plusSeconds(BASE, i))));
    RawDB raw(file);
    EXPECT_EQ(2000, raw.scalar("select count(*) from ACTIVITY;"));

    // The first 2000 rows are dated BASE plus 0 to 1999 seconds; this 2001st row triggers the
    // trim, which keeps the rows at 1000 to 2000 seconds, so the oldest left is BASE plus 1000 s,
    // 00:16:40.
    FSActivityPtr newest = activityAt(plusSeconds(BASE, 2000));
    ASSERT_TRUE(db.addActivity(newest));
    EXPECT_EQ(1001, raw.scalar("select count(*) from ACTIVITY;"));
    // The 1000 oldest went; the newest 1001, the new one included, stay.
    EXPECT_EQ("2020-01-01 00:16:40", raw.text("select min(DATE) from ACTIVITY;"));
    EXPECT_EQ(
        1, raw.scalar("select count(*) from ACTIVITY where ITEMID=" + std::to_string(newest->itemId) + ";"));
}

TEST_F(ActivityFixture, ABatchIsStoredAndTrimmedEntryByEntry) {
    for (int i = 0; i < 1990; ++i)
        ASSERT_TRUE(db.addActivity(activityAt(plusSeconds(BASE, i))));
    // The batch crosses the bound: the trim runs inside it, at the 2001st row, as single inserts do.
    FSActivityList batch;
    for (int i = 1990; i < 2020; ++i)
        batch.push_back(activityAt(plusSeconds(BASE, i)));
    // 1990 rows plus 30 gives 2020: the batch's 11th entry is row 2001, the trim leaves 1001 rows
    // (1000 to 2000 s), and the 19 entries after it bring 1020; the last is BASE plus 2019 s,
    // 00:33:39.
    ASSERT_TRUE(db.addActivities(batch));
    for (std::size_t i = 1; i < batch.size(); ++i)
        EXPECT_GT(batch[i]->itemId, batch[i - 1]->itemId);
    RawDB raw(file);
    EXPECT_EQ(1020, raw.scalar("select count(*) from ACTIVITY;"));
    EXPECT_EQ("2020-01-01 00:16:40", raw.text("select min(DATE) from ACTIVITY;"));
    EXPECT_EQ(1, raw.scalar("select count(*) from ACTIVITY where ITEMID=" +
                            std::to_string(batch.back()->itemId) + " and DATE='2020-01-01 00:33:39';"));

    // An empty batch stores nothing and succeeds; a null entry is refused but the rest are stored.
    EXPECT_TRUE(db.addActivities(FSActivityList()));
    // One valid entry and one null; the valid one is stored, taking the count from 1020 to 1021,
    // yet the call reports failure.
    FSActivityList withNull{activityAt(plusSeconds(BASE, 3000)), FSActivityPtr()};
    EXPECT_FALSE(db.addActivities(withNull));
    EXPECT_EQ(1021, raw.scalar("select count(*) from ACTIVITY;"));
}

TEST_F(ActivityFixture, ActivitiesComeNewestFirstAtMostFiveHundred) {
    for (int i = 0; i < 10; ++i)
        ASSERT_TRUE(db.addActivity(activityAt(plusSeconds(BASE, (i * 7) % 10), 1, "e" + std::to_string(i))));
    FSActivityList list;
    // getActivities appends rather than replacing, so this placeholder stays at index 0 and the
    // stored rows start at index 1; the order check therefore starts at index 2.
    list.push_back(activityAt(BASE)); // the list is appended to
    ASSERT_TRUE(db.getActivities(list));
    ASSERT_EQ(11u, list.size());
    for (std::size_t i = 2; i < list.size(); ++i)
        EXPECT_GT(list[i - 1]->date, list[i]->date);
    EXPECT_EQ(plusSeconds(BASE, 9), list[1]->date);

    // 800 rows in all, still under the 2000 bound, so none are trimmed; the 500 listed are the
    // dates from 799 down to 300 seconds.
    for (int i = 10; i < 800; ++i)
        ASSERT_TRUE(db.addActivity(activityAt(plusSeconds(BASE, i))));
    list.clear();
    ASSERT_TRUE(db.getActivities(list));
    ASSERT_EQ(500u, list.size());
    EXPECT_EQ(plusSeconds(BASE, 799), list.front()->date);
    EXPECT_EQ(plusSeconds(BASE, 300), list.back()->date);
}

TEST_F(ActivityFixture, DateRoundTripKeepsWholeSeconds) {
    FSActivityPtr late = boost::make_shared<FSActivity>(2, 3, "it's late", "a/b's", "pc \"one\"");
    // The 987 ms are dropped, not rounded, so the stored date keeps 59 seconds; apostrophes and
    // double quotes in the text fields must come back unchanged.
    late->date = Poco::DateTime(2011, 12, 31, 23, 59, 59, 987);
    ASSERT_TRUE(db.addActivity(late));
    FSActivityList list;
    ASSERT_TRUE(db.getActivities(list));
    ASSERT_EQ(1u, list.size());
    EXPECT_EQ(Poco::DateTime(2011, 12, 31, 23, 59, 59), list[0]->date);
    EXPECT_EQ(2, list[0]->level);
    EXPECT_EQ(3, list[0]->type);
    EXPECT_EQ("it's late", list[0]->message);
    EXPECT_EQ("a/b's", list[0]->fullPath);
    EXPECT_EQ("pc \"one\"", list[0]->friendlyName);
    EXPECT_EQ(late->itemId, list[0]->itemId);
}

TEST_F(ActivityFixture, MissingActivityTableIsRefused) {
    {
        // Scoped so this connection closes before the tested object uses the file again.
        RawDB raw(file);
        raw.exec("DROP TABLE ACTIVITY;");
    }
    FSActivityPtr a = activityAt(BASE);
    EXPECT_FALSE(db.addActivity(a));
    // A failed insert leaves the entry's id at 0.
    EXPECT_EQ(0, a->itemId);
    RawDB raw(file);
    EXPECT_FALSE(raw.tableExists("ACTIVITY"));
}

TEST_F(ActivityFixture, PlainReportOfAnEmptyLog) {
    // A first argument of -1 puts no filter on the rows, as the next test shows with all three
    // entries counted.
    EXPECT_EQ("<activities><meta> <total>0</total></meta></activities>", db.getActivitiesXml(-1, 0, 0));
}

TEST_F(ActivityFixture, PlainReportStopsAtAWeekAndEscapes) {
    const Poco::DateTime now;
    // Timespan(days, hours, minutes, seconds, microseconds): this entry is nine days old, the next
    // two hours old.
    ASSERT_TRUE(db.addActivity(activityAt(now - Poco::Timespan(9, 0, 0, 0, 0), 1, "old")));
    ASSERT_TRUE(db.addActivity(activityAt(now - Poco::Timespan(0, 2, 0, 0, 0), 2, "<b>&'x'")));
    ASSERT_TRUE(db.addActivity(activityAt(now, 3, "fresh")));

    const std::string xml = db.getActivitiesXml(-1, 0, 0);
    // The total counts all three rows, although the nine-day-old one is left out of the listed
    // activities.
    EXPECT_EQ(0u, xml.find("<activities><meta> <total>3</total></meta><activity><elapsed>"));
    EXPECT_NE(std::string::npos, xml.find("<type>2</type><level>2</level>"));
    EXPECT_NE(std::string::npos, xml.find("<message>&lt;b&gt;&amp;&apos;x&apos;</message>"));
    EXPECT_LT(xml.find("fresh"), xml.find("&lt;b&gt;"));
    EXPECT_EQ(std::string::npos, xml.find("old"));
    EXPECT_EQ(xml.size() - std::string("</activities>").size(), xml.rfind("</activities>"));

    // A level filter and a page.
    EXPECT_EQ("<activities><meta> <total>0</total></meta></activities>", db.getActivitiesXml(5, 0, 0));
    // Of the rows listed newest first, the page with both paging arguments at 1 holds only the
    // two-hour-old entry.
    const std::string page = db.getActivitiesXml(2, 1, 1);
    EXPECT_EQ(0u, page.find("<activities><meta> <total>3</total></meta><activity>"));
    EXPECT_NE(std::string::npos, page.find("&lt;b&gt;"));
    EXPECT_EQ(std::string::npos, page.find("fresh"));
}

TEST_F(ActivityFixture, LabelledReportShowsEveryRowWithLabels) {
    const Poco::DateTime when(2012, 3, 4, 5, 6, 7);
    // Types 1 to 5, one second apart, with characters in message, path and who that the report
    // must escape.
    for (int type = 1; type <= 5; ++type) {
        FSActivityPtr a = boost::make_shared<FSActivity>(2, type, "m&" + std::to_string(type),
                                                         "p<" + std::to_string(type), "who's");
        a->date = plusSeconds(when, type);
        ASSERT_TRUE(db.addActivity(a));
    }
    FSActivityPtr unknown = activityAt(plusSeconds(when, 10), 7, "seven");
    ASSERT_TRUE(db.addActivity(unknown));

    // Unlike the plain report, every row is listed although these dates are years old, and each
    // time is written in local time.
    const std::string xml = db.getActivityReportXml(-1, 0, 0);
    EXPECT_EQ(0u, xml.find("<activities><meta> <total>6</total></meta>"));
    for (const char* label : {"Download", "Upload", "Conflict", "Delete", "Error"})
        EXPECT_NE(std::string::npos, xml.find(std::string("<type>") + label + "</type>")) << label;
    EXPECT_NE(std::string::npos,
              xml.find("<activity><when>" + Quillo::Util::localTimeStrFromUTCTime(plusSeconds(when, 10)) +
                       "</when><type>Download</type><level>2</level><id>" + std::to_string(unknown->itemId) +
                       "</id><message>seven</message><path>dir/seven</path><who>friend</who></activity>"));
    EXPECT_NE(std::string::npos,
              xml.find("<message>m&amp;3</message><path>p&lt;3</path><who>who&apos;s</who>"));
    // Rows older than a week are still listed, newest first.
    EXPECT_EQ(6u, countOf(xml, "<activity>"));
    EXPECT_LT(xml.find("seven"), xml.find("m&amp;1"));

    // The filter selects one kind of event.
    const std::string conflicts = db.getActivityReportXml(3, 0, 0);
    // Every entry has level 2, so a total of 1 for the argument 3 shows that this report's first
    // argument selects by type, picking the one Conflict entry.
    EXPECT_EQ(0u, conflicts.find("<activities><meta> <total>1</total></meta><activity>"));
    EXPECT_EQ(1u, countOf(conflicts, "<activity>"));
    EXPECT_NE(std::string::npos, conflicts.find("<type>Conflict</type>"));
}

namespace {

// The log's rows must be the newest ones, by order of insertion, and within the bounds.
void expectNewestWithinBounds(RawDB& raw, std::int32_t newestId, const std::string& step) {
    // 1001 to 2000 is the range the trim allows: it runs at the 2001st row and leaves 1001.
    const int rows = raw.scalar("select count(*) from ACTIVITY;");
    EXPECT_GE(rows, 1001) << step;
    EXPECT_LE(rows, 2000) << step;
    EXPECT_EQ(newestId, raw.scalar("select max(ITEMID) from ACTIVITY;")) << step;
    // No row was kept that is older than one deleted: the ids left run without a gap.
    EXPECT_EQ(rows, raw.scalar("select max(ITEMID) - min(ITEMID) + 1 from ACTIVITY;")) << step;
}

// All entries share one date, as a batch's entries do, so only their ids tell their order apart.
FSActivityList batchAt(const Poco::DateTime& when, int count) {
    FSActivityList batch;
    for (int i = 0; i < count; ++i)
        batch.push_back(activityAt(when, 2, "f" + std::to_string(i)));
    return batch;
}

} // namespace

TEST_F(ActivityFixture, EntriesSharingOneSecondAreTrimmedByOrderOfInsertion) {
    RawDB raw(file);
    // A transaction's entries all carry the second it ended in.
    FSActivityList first = batchAt(BASE, 1500);
    ASSERT_TRUE(db.addActivities(first));
    EXPECT_EQ(1500, raw.scalar("select count(*) from ACTIVITY;"));

    FSActivityList second = batchAt(BASE, 1500);
    ASSERT_TRUE(db.addActivities(second));
    expectNewestWithinBounds(raw, second.back()->itemId, "second batch, same second");
    // The trim ran at the 2001st row and left the newest 1001; 999 came after it.
    EXPECT_EQ(2000, raw.scalar("select count(*) from ACTIVITY;"));

    // These 1500 cross the bound twice: trims at this batch's 1st and 1001st entries each leave
    // 1001 rows, and the 499 after the second give 1500.
    FSActivityList third = batchAt(plusSeconds(BASE, 1), 1500);
    ASSERT_TRUE(db.addActivities(third));
    expectNewestWithinBounds(raw, third.back()->itemId, "third batch, next second");

    // The loop reassigns single each time, so afterwards it holds the last entry added; from 1500
    // rows, the 501st entry triggers a trim and the log ends at 1200.
    FSActivityPtr single = activityAt(plusSeconds(BASE, 1));
    for (int i = 0; i < 700; ++i) {
        single = activityAt(plusSeconds(BASE, 1));
        ASSERT_TRUE(db.addActivity(single));
    }
    expectNewestWithinBounds(raw, single->itemId, "single entries");

    // Rows that another connection adds count too: they bring the log above its bound.
    const int before = raw.scalar("select count(*) from ACTIVITY;");
    raw.exec("BEGIN;");
    // Adds 2001 minus before rows, so the log holds exactly 2001 when the next insert through db
    // arrives, and that insert triggers a trim back to 1001.
    for (int i = before; i <= 2000; ++i)
        raw.exec(
            "insert into ACTIVITY (DATE, LEVEL, TYPE, MESSAGE) values ('2020-01-01 00:00:01', 2, 2, 'x');");
    raw.exec("COMMIT;");
    ASSERT_TRUE(db.addActivity(single = activityAt(plusSeconds(BASE, 1))));
    expectNewestWithinBounds(raw, single->itemId, "after another connection's rows");
    EXPECT_EQ(1001, raw.scalar("select count(*) from ACTIVITY;"));
}

TEST_F(ActivityFixture, AnOversizedLogIsTrimmedWhenTheFileOpens) {
    // Closed so the raw connection can fill the table before openDB runs again.
    db.closeDB();
    {
        RawDB raw(file);
        raw.exec("BEGIN;");
        // i / 1000 gives dates 00:00:00 to 00:00:04, a thousand rows per second, with ids 1 to
        // 5000.
        for (int i = 0; i < 5000; ++i)
            raw.exec("insert into ACTIVITY (DATE, LEVEL, TYPE, MESSAGE) values ('2020-01-01 00:00:0" +
                     std::to_string(i / 1000) + "', 2, 2, 'm" + std::to_string(i) + "');");
        raw.exec("COMMIT;");
    }
    ASSERT_TRUE(db.openDB(file, ""));
    db.skipDiskSync();
    RawDB raw(file);
    EXPECT_EQ(1001, raw.scalar("select count(*) from ACTIVITY;"));
    EXPECT_EQ(5000, raw.scalar("select max(ITEMID) from ACTIVITY;"));
    EXPECT_EQ(4000, raw.scalar("select min(ITEMID) from ACTIVITY;"));

    // Later inserts go on from the count the trim left: the 1000th brings the 2001st row.
    FSActivityPtr last;
    for (int i = 0; i < 999; ++i)
        ASSERT_TRUE(db.addActivity(last = activityAt(plusSeconds(BASE, 10))));
    EXPECT_EQ(2000, raw.scalar("select count(*) from ACTIVITY;"));
    ASSERT_TRUE(db.addActivity(last = activityAt(plusSeconds(BASE, 10))));
    EXPECT_EQ(1001, raw.scalar("select count(*) from ACTIVITY;"));
    EXPECT_EQ(last->itemId, raw.scalar("select max(ITEMID) from ACTIVITY;"));
}

TEST_F(ActivityFixture, ABatchWhoseCommitFailsIsStoredWithTheNextEntries) {
    FSActivityList batch = batchAt(BASE, 3);
    // A 50 ms wait keeps the failing commit short rather than leaving it blocked on the reader.
    db.setBusyTimeout(50); // the time the commit waits for the reader to finish
    {
        // A reader in the middle of its transaction keeps the commit from taking the file.
        RawDB reader(file);
        reader.exec("BEGIN;");
        EXPECT_EQ(0, reader.scalar("select count(*) from ACTIVITY;"));
        // The reader's open transaction has already read the table, so the commit cannot finish;
        // the reader still sees no rows afterwards.
        EXPECT_FALSE(db.addActivities(batch));
        EXPECT_EQ(0, reader.scalar("select count(*) from ACTIVITY;"));
        reader.exec("COMMIT;");
    }
    FSActivityPtr next = activityAt(plusSeconds(BASE, 1), 2, "next");
    // This insert also stores the three entries held back from the failed batch, ahead of itself,
    // so 4 rows are listed.
    ASSERT_TRUE(db.addActivity(next));

    FSActivityList list;
    ASSERT_TRUE(db.getActivities(list));
    ASSERT_EQ(4u, list.size());
    // "next" is one second newer than the batch, so it comes first in the newest-first list.
    EXPECT_EQ("next", list[0]->message);
    // Stored in the order they were made, each with the id of its own row.
    for (std::size_t i = 0; i < batch.size(); ++i) {
        EXPECT_GT(batch[i]->itemId, i == 0 ? 0 : batch[i - 1]->itemId);
        EXPECT_LT(batch[i]->itemId, next->itemId);
    }
    RawDB raw(file);
    EXPECT_EQ(1, raw.scalar("select count(*) from ACTIVITY where MESSAGE='f2' and ITEMID=" +
                            std::to_string(batch[2]->itemId) + ";"));

    // Kept entries are stored once only.
    ASSERT_TRUE(db.addActivities(batchAt(plusSeconds(BASE, 2), 1)));
    // Five rows, not eight: the three kept entries were not stored a second time.
    EXPECT_EQ(5, raw.scalar("select count(*) from ACTIVITY;"));
}

TEST_F(ActivityFixture, AfterTheClockWentBackTheTrimStillKeepsTheNewestDates) {
    // Entries dated ahead, then the clock set back: the later rows carry the older dates.
    const Poco::DateTime ahead(2030, 1, 1, 0, 0, 0);
    FSActivityList early;
    for (int i = 0; i < 1000; ++i)
        early.push_back(activityAt(plusSeconds(ahead, i)));
    // 1000 entries dated 2030, then 1001 dated 2020: the log reaches 2001 rows only at the last
    // entry of the second batch.
    ASSERT_TRUE(db.addActivities(early));
    FSActivityList late;
    for (int i = 0; i < 1001; ++i)
        late.push_back(activityAt(plusSeconds(BASE, i)));
    ASSERT_TRUE(db.addActivities(late));

    RawDB raw(file);
    // The 1001 kept are the 1000 rows dated 2030 and the last row inserted; the other 2020 rows
    // go, since their dates are older than the 2030 ones.
    EXPECT_EQ(1001, raw.scalar("select count(*) from ACTIVITY;"));
    EXPECT_EQ(1000, raw.scalar("select count(*) from ACTIVITY where DATE >= '2030';"));
    EXPECT_EQ(1, raw.scalar("select count(*) from ACTIVITY where ITEMID=" + std::to_string(late.back()->itemId) +
                            ";"));
}
