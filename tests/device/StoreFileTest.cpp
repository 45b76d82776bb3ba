// The two store files as files: what a restart finds on disk, and files that
// are not the stores' own, which are refused and left as they are.
#include <sqlite3.h>

#include <fstream>
#include <iterator>
#include <string>

#include "DeviceStoreFixture.h"

namespace vesk::testing {
namespace {

// Reads in binary, so the bytes compare exactly. A file that cannot be opened gives an empty
// string.
std::string contentsOf(const std::filesystem::path& path) {
  std::ifstream file(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>()};
}

// A real SQLite file made by another program.
void makeDatabase(const std::filesystem::path& path, const char* sql) {
  sqlite3* db = nullptr;
  // A failed ASSERT in this void helper returns from the helper only; the calling test goes on.
  ASSERT_EQ(sqlite3_open(path.c_str(), &db), SQLITE_OK);
  ASSERT_EQ(sqlite3_exec(db, sql, nullptr, nullptr, nullptr), SQLITE_OK);
  sqlite3_close(db);
}

class StoreFileTest : public DeviceStoreTest {};

TEST_F(StoreFileTest, AfterARestartTheRequestTheEventAndBothDecisionsComeBackFromDisk) {
  // The trigger stores local calendar fields, so the zone has to be fixed. The request is for
  // kNowMs plus one hour, which is 19:15:30 in Shanghai (UTC+8), or 11:15:30 UTC.
  foundation::standin::setCurrentTimeZone("Asia/Shanghai");
  // The spaces around the id are there to be trimmed: the stored identifier is
  // "vesk_reminder_show".
  auto reminder = schedule(" show ", kNowMs + 3600000, "Show", "Starts soon");
  answerNotificationPrompt(true);
  expectResolved(outcomeOf(reminder), true);
  // Only the title is trimmed on its way to the store. The checks below expect "Live", but " Hall
  // A " and " bring a ticket" with their spaces.
  auto event = insert(" Live ", kNowMs, kNowMs + 7200000, " Hall A ", " bring a ticket", true);
  answerCalendarPrompt(true);
  expectResolved(outcomeOf(event), true);

  // The old bridge goes before the stores restart and a new one is made after, so what is read
  // below has to come from the files and not from objects of the first run.
  host_.reset();
  restartStores();
  host_ = std::make_unique<BridgeHarness>();

  auto pending = usernotifications::standin::storedPendingRequests();
  ASSERT_TRUE(pending.ok());
  const usernotifications::UNNotificationRequest expected{
      "vesk_reminder_show",
      {"Show", "Starts soon", usernotifications::UNNotificationSound::defaultSound},
      usernotifications::UNCalendarNotificationTrigger::triggerWithDateMatchingComponents({2026, 7, 1, 19, 15, 30},
                                                                                          false)};
  // Compares the whole list, so an extra request would fail as well as a changed field.
  EXPECT_EQ(pending.value(), std::vector{expected});
  auto events = eventkit::standin::storedEvents();
  ASSERT_TRUE(events.ok());
  ASSERT_EQ(events.value().size(), 1u);
  const eventkit::EKEvent& saved = events.value()[0];
  EXPECT_EQ(saved.title, "Live");
  EXPECT_EQ(saved.startDate, foundation::Date::fromTimeIntervalSince1970(kNowMs / 1000));
  EXPECT_EQ(saved.endDate, foundation::Date::fromTimeIntervalSince1970((kNowMs + 7200000) / 1000));
  EXPECT_TRUE(saved.allDay);
  EXPECT_EQ(saved.location, " Hall A ");
  EXPECT_EQ(saved.notes, " bring a ticket");
  EXPECT_EQ(saved.calendar, (eventkit::EKCalendar{"default", "Calendar"}));

  // Both decisions are known: no prompt waits, and the calls go through.
  expectResolved(outcomeOf(schedule("again", kNowMs + 3600000)), true);
  expectResolved(outcomeOf(insert("again", kNowMs, 0)), true);
  EXPECT_EQ(usernotifications::standin::pendingPrompts(), 0u);
  EXPECT_EQ(eventkit::standin::pendingPrompts(), 0u);
}

TEST_F(StoreFileTest, AFileThatIsNotTheStoresIsRefusedByBothModulesAndLeftAsItIs) {
  // One way to make a foreign file, and the message that both modules must give for it.
  struct Case {
    const char* name;
    void (*make)(const std::filesystem::path&);
    const char* message;
  };
  const Case cases[] = {
      {"garbage",
       [](const std::filesystem::path& path) { std::ofstream(path, std::ios::binary) << std::string(4096, 'g'); },
       "file is not a database"},
      {"a newer schema",
       [](const std::filesystem::path& path) { makeDatabase(path, "CREATE TABLE later (a); PRAGMA user_version=2"); },
       "The store was written by a newer version (schema 2)."},
      {"another program's database",
       [](const std::filesystem::path& path) { makeDatabase(path, "CREATE TABLE theirs (a)"); },
       "The file is not this store's database."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    useNewContainer();
    // Neither std::ofstream nor sqlite3_open creates missing folders, so the folder has to be
    // there before the files are made.
    std::filesystem::create_directories(storesFolder());
    const auto notifications = storesFolder() / "notifications.sqlite";
    const auto calendar = storesFolder() / "calendar.sqlite";
    c.make(notifications);
    c.make(calendar);
    // One snapshot serves for both files, because the same maker wrote them both.
    const std::string before = contentsOf(notifications);

    auto reminder = outcomeOf(schedule("a", kNowMs + 60000));
    expectRejectedWithCode(reminder, "E_PERMISSION", c.message);
    // Both modules reject with the same code and message. The error's domain is what tells the
    // notification store from the calendar store.
    EXPECT_EQ(reminder.error->domain, "UNErrorDomain");
    auto event = outcomeOf(insert("a", kNowMs, 0));
    expectRejectedWithCode(event, "E_PERMISSION", c.message);
    EXPECT_EQ(event.error->domain, "EKErrorDomain");
    // Cancelling still answers true on a refused file, unlike scheduling and inserting.
    expectResolved(outcomeOf(host_->call("LocalReminder", "cancelAllReminders")), true);
    expectResolved(outcomeOf(host_->call("LocalReminder", "cancelReminder", {"a"})), true);
    // The bytes are compared after a restart, so a change made by the calls or by the restart
    // itself would show.
    restartStores();

    EXPECT_EQ(contentsOf(notifications), before);
    EXPECT_EQ(contentsOf(calendar), before);
    // The refusal comes before any permission question, so neither module may have a prompt
    // waiting.
    EXPECT_EQ(usernotifications::standin::pendingPrompts() + eventkit::standin::pendingPrompts(), 0u);
  }
}

TEST_F(StoreFileTest, AStoreThatCannotBeMadeRejectsBothCalls) {
  std::filesystem::create_directories(storesFolder().parent_path());
  // A plain file under the folder's own name makes it impossible to create the folder. Its parent
  // has to exist first, or this write would fail and the stores could be made as usual.
  std::ofstream(storesFolder()) << "a file where the stores' folder belongs";
  auto reminder = outcomeOf(schedule("a", kNowMs + 60000));
  EXPECT_EQ(reminder.code, "E_PERMISSION");
  EXPECT_NE(reminder.message.find("SystemStores"), std::string::npos) << reminder.message;
  EXPECT_EQ(outcomeOf(insert("a", kNowMs, 0)).code, "E_PERMISSION");
  // The file in the way must neither be replaced by a folder nor be written to.
  EXPECT_EQ(contentsOf(storesFolder()), "a file where the stores' folder belongs");
}

}  // namespace
}  // namespace vesk::testing
