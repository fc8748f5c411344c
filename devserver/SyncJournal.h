#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace QuilloDev {

// One change that the end of a transaction makes to an account's files, as it is written down
// before it is made, with what undoes it.
struct SyncJournalEntry {
    enum Kind : char {
        ASIDE = 'A',  // `from` (a synced path) moved to `to` (beside the synced files)
        PLACE = 'P',  // `from` (a staged upload) moved to `to` (its synced path); `time` was its time
        FOLDER = 'F', // `from` made as a new folder
        TIME = 'T',   // the time of `from` set; `time` was the time before
    };
    Kind kind = ASIDE;
    std::string from;
    std::string to;
    std::int64_t time = 0;

    // Puts things back as they were before this change; does nothing for a change that was not
    // made or is already undone, so that it can be repeated after a crash part way.
    void undo() const;
};

// The write-ahead journal of the end of one transaction, in the account's folder: every change
// to the files is written down (and flushed to the disk) before it is made. The store's database
// keeps the id of the last transaction it saved, in the same database transaction as its records,
// so that after a crash the journal alone says whether the store has taken the transaction: then
// what was moved aside goes; otherwise every change is undone, newest first.
class SyncJournal {
public:
    explicit SyncJournal(const std::string& accountRoot);
    ~SyncJournal();
    SyncJournal(const SyncJournal&) = delete;
    SyncJournal& operator=(const SyncJournal&) = delete;

    // A new id for the next transaction of the account.
    const std::string& id() const { return m_id; }
    // Writes the entry down before the change is made; false (and the change must not be made)
    // when it cannot be written. The journal file is made with the first entry.
    bool write(const SyncJournalEntry& entry);
    const std::vector<SyncJournalEntry>& entries() const { return m_entries; }
    // Undoes every change written down, newest first. `afterEach` runs after each (a test control).
    template <typename Step> void undoAll(Step afterEach) const {
        for (auto it = m_entries.rbegin(); it != m_entries.rend(); ++it) {
            it->undo();
            afterEach();
        }
    }
    // The transaction is over (taken or undone): the journal goes.
    void remove();

    // Finishes or undoes what a server that stopped inside the end of a transaction left: run
    // before the account's store is loaded. `savedId` is the id the store's database holds.
    static void recover(const std::string& accountRoot, const std::string& asideRoot,
                        const std::string& savedId);
    static std::string pathIn(const std::string& accountRoot);

private:
    std::string m_path;
    std::string m_id;
    int m_fd = -1;
    std::vector<SyncJournalEntry> m_entries;
};

} // namespace QuilloDev
