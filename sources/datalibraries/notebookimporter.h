// NotebookImporter: turns the cards of a notebook database left in the local
// application-data folder ("localdb.sqlite" with its pictures in "media")
// into cards of the session's card store, once: the database and the
// pictures go when every card was stored.
//
// Threads: runs whole in its constructor, on the thread that builds the
// session.
#pragma once

#include <string>

class CardManager;

class NotebookImporter {
 public:
  // Imports through the session's card manager (the store admits one open
  // handle). Never throws: a row that cannot be read is logged and skipped,
  // and the notebook then stays for a later session.
  explicit NotebookImporter(CardManager& cards);

  // How many cards were stored and whether the notebook files were removed.
  int GetStoredCount() const { return m_stored; }
  bool RemovedNotebook() const { return m_removed; }

 private:
  void Import(CardManager& cards);

  std::string m_databasePath;
  int m_stored = 0;
  bool m_removed = false;
};
