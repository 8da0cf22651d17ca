// MVD::Loader: a project's multivariate data set in its metadata database.
// The table record lives under "<experiment>::multivariateData::<name>" and
// the number of imported rows under "<experiment>::mvdCount".
#pragma once

#include <filesystem>
#include <string>

#include "foundation/multivariatedata/datatable.h"
#include "projectfileio/dbaccessor.h"

namespace MVD {

class Loader {
 public:
  explicit Loader(ProjectIO::DBAccessor db) : m_db(std::move(db)) {}

  // Reads a comma-separated file (no quoting) into a table named after the
  // file's stem and stores it with its row count. Column types come from the
  // first data line (decimal numbers give float columns, anything else text
  // columns). False, with nothing stored, when the file cannot be opened,
  // the first data line has fewer than three fields or a float column holds
  // a number beyond the float range (logged and shown to the user with its
  // line and column). The record is written straight from the parsed rows,
  // without a column map entry per cell; a long file is parsed in parts on
  // helper threads, and the call returns when all of it is stored.
  bool IngestFromCSV(const std::filesystem::path& path, bool header);

  // The stored table of the data set, or an empty one; a damaged record
  // throws the IO error.
  static DataTable LoadTable(const ProjectIO::DBAccessor& db, const std::string& name);

 private:
  ProjectIO::DBAccessor m_db;
};

}  // namespace MVD
