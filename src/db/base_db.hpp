#pragma once
// What the three databases share: the handle, published to other threads under a lock, and
// the path it was opened with.
#include <memory>
#include <mutex>
#include <string>

#include "db/connection.hpp"

namespace db {

class baseDb {
 public:
  baseDb() = default;
  baseDb(const baseDb&) = delete;
  baseDb& operator=(const baseDb&) = delete;

  // The path the database was last opened with, "" before.
  std::string Path() const;
  bool IsOpen() const;
  // Forgets the handle; it closes as soon as no running operation uses it. Later
  // operations fail with "DB '<path>' hasn't been initialized" until it is opened again.
  void Close();
  // Closes and forgets the path too (tests).
  void ResetForTest();

 protected:
  struct Handle {
    std::shared_ptr<Connection> conn;  // nullptr until opened
    std::string path;
  };
  Handle handle() const;
  // Publishes a newly opened handle, replacing (and so closing) any earlier one.
  void record(std::shared_ptr<Connection> conn, std::string path);

 private:
  mutable std::mutex m_;
  std::shared_ptr<Connection> db_;
  std::string path_;
};

}  // namespace db
