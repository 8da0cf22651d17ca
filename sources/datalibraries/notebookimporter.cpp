/*
 * Moves the cards of an SQLite notebook in the local app data folder into the CardManager, once,
 * when a NotebookImporter is constructed. Import first loads attachments and sliders into maps
 * keyed by attachment id, then walks the card table, joins each row with its attachment, adds the
 * picture and a thumbnail, and saves the card. A card table that cannot be queried, or a card that
 * fails to store, keeps the notebook in place; otherwise the database and its media folder are
 * deleted. Columns are read by position, so the code depends on the tables' column order.
 */
#include "datalibraries/notebookimporter.h"

#include <json/json.h>
#include <sqlite3.h>
#include <stb_image.h>
#include <stb_image_resize.h>
#include <stb_image_write.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <sstream>
#include <vector>

#include "datalibraries/cardmanager.h"
#include "qxframework/qxassert.h"
#include "qxframework/qxcommon/utilities.h"
#include "qxframework/qxfilesystem/filesystem.h"

namespace {

namespace fs = std::filesystem;

// The defaults also serve a card whose attachment is not found: frame 0, no project, and a render
// type that falls through to "MultipurposeShader".
struct NotebookAttachment {
  int64_t id = 0;
  std::string project;
  std::string renderType;
  std::string scenePose;
  std::string options;
  int frame = 0;
};

struct NotebookSlider {
  std::string name;
  float value = 0.0f;
};

// Pictures larger than this are not read into memory.
constexpr std::uintmax_t kMaxNotebookPicture = 256u << 20;

// A column the table lacks and a NULL both give an empty string. The text is copied because
// SQLite's pointer does not outlive the row, and its length is asked for after
// sqlite3_column_text, which may convert the value first.
std::string NotebookText(sqlite3_stmt* row, int column) {
  if (column >= sqlite3_column_count(row)) return std::string();
  const unsigned char* text = sqlite3_column_text(row, column);
  return text ? std::string(reinterpret_cast<const char*>(text), size_t(sqlite3_column_bytes(row, column)))
              : std::string();
}

int64_t NotebookInt(sqlite3_stmt* row, int column) {
  return column < sqlite3_column_count(row) ? sqlite3_column_int64(row, column) : 0;
}

double NotebookReal(sqlite3_stmt* row, int column) {
  return column < sqlite3_column_count(row) ? sqlite3_column_double(row, column) : 0.0;
}

// Any other code, the empty one included, selects the multipurpose renderer.
std::string NotebookRenderType(const std::string& code) {
  if (code == "s") return "Surface";
  if (code == "c") return "Cinematic";
  return "MultipurposeShader";
}

// Runs "SELECT * FROM <table>;" and hands every row to each; false (logged)
// when the query cannot be prepared, a missing table among them.
template <typename Each>
bool NotebookRows(sqlite3* db, const char* table, Each each) {
  // A table name cannot be bound as a parameter, so it is put into the text; callers pass fixed
  // names only.
  std::string query = "SELECT * FROM `";
  query.append(table).append("`;");
  sqlite3_stmt* statement = nullptr;
  if (sqlite3_prepare_v2(db, query.c_str(), -1, &statement, nullptr) != SQLITE_OK) {
    LogMessage(LOG_WARNING, "The notebook table %s cannot be read: %s", table, sqlite3_errmsg(db));
    sqlite3_finalize(statement);
    return false;
  }
  while (sqlite3_step(statement) == SQLITE_ROW) each(statement);
  sqlite3_finalize(statement);
  return true;
}

// Folds the three intensity sliders into one string and passes the others on under a "u_" prefix.
// Values 1, 0.5 and 0.25 for R, G and B give u_intensity_rgb "1.000000 0.500000 0.250000",
// whatever order the rows come in, and a slider "gamma" becomes "u_gamma".
std::string ShaderSettingsJson(const NotebookAttachment& attachment, const std::vector<NotebookSlider>& sliders) {
  const std::string type = NotebookRenderType(attachment.renderType);
  Json::Value document(Json::objectValue);
  document["ActiveRenderer"] = type;
  Json::Value& render = document["Renders"][type];
  Json::Value options(Json::arrayValue);
  const std::vector<std::string> parts = Split(attachment.options, ',');
  // The part before the first "," is not an option.
  for (size_t i = 1; i < parts.size(); ++i) options.append(parts[i]);
  render["EnabledOptions"] = options;
  Json::Value slidersJson(Json::objectValue);
  std::string r, g, b;
  // The longest float printed with "%f " takes 48 characters and the final zero, so 64 bytes are
  // enough.
  char number[64];
  for (const NotebookSlider& slider : sliders) {
    if (slider.name == "intensityR" || slider.name == "intensityG") {
      std::snprintf(number, sizeof(number), "%f ", double(slider.value));
      (slider.name == "intensityR" ? r : g) = number;
    } else if (slider.name == "intensityB") {
      std::snprintf(number, sizeof(number), "%f", double(slider.value));
      b = number;
    } else {
      slidersJson["u_" + slider.name] = double(slider.value);
    }
  }
  slidersJson["u_intensity_rgb"] = r + g + b;
  render["Sliders"] = slidersJson;
  Json::StreamWriterBuilder writer;
  writer["indentation"] = "";
  return Json::writeString(writer, document);
}

// The picture's bytes when name is one plain file inside media and the file
// lies there; empty otherwise (logged).
std::string ReadNotebookPicture(const fs::path& media, const std::string& name) {
  if (!QX::FileSystem::IsPlainName(name)) {
    if (!name.empty()) LogMessage(LOG_WARNING, "The notebook picture name %s is refused.", name.c_str());
    return std::string();
  }
  std::error_code error;
  const fs::path path = media / name;
  // Resolving links on both sides lets a media folder reached through a link still match, while a
  // picture that links to another folder is refused.
  const fs::path real = fs::weakly_canonical(path, error);
  const fs::path folder = fs::weakly_canonical(media, error);
  if (error || real.parent_path() != folder || !fs::is_regular_file(real, error)) {
    LogMessage(LOG_WARNING, "The notebook picture %s is not in the media folder.", name.c_str());
    return std::string();
  }
  // Checked before the buffer is allocated. The 256 MiB limit also keeps the size within int,
  // which NotebookThumbnail and NotebookBase64 cast it to.
  const std::uintmax_t size = fs::file_size(real, error);
  if (error || size == 0 || size > kMaxNotebookPicture) return std::string();
  std::ifstream in(real, std::ios::binary);
  std::string bytes(size_t(size), '\0');
  if (!in.read(bytes.data(), std::streamsize(size))) return std::string();
  return bytes;
}

// A quarter-size PNG of the picture; empty when it does not decode.
bool NotebookThumbnail(const std::string& bytes, std::string& png) {
  int w = 0, h = 0, channels = 0;
  // The final 4 asks for RGBA whatever the file holds, so the sizes and strides below can count
  // four bytes per pixel.
  std::unique_ptr<unsigned char, void (*)(void*)> pixels(
      stbi_load_from_memory(reinterpret_cast<const stbi_uc*>(bytes.data()), int(bytes.size()), &w, &h, &channels, 4),
      stbi_image_free);
  if (!pixels) return false;
  png.clear();
  // Integer division: 1001 by 600 gives 250 by 150. A side under 4 pixels gives 0, and the
  // function then succeeds with an empty png, so the card keeps its full picture without a
  // thumbnail.
  const int tw = w / 4, th = h / 4;
  if (tw <= 0 || th <= 0) return true;
  std::vector<unsigned char> small(size_t(tw) * size_t(th) * 4);
  if (!stbir_resize_uint8(pixels.get(), w, h, 0, small.data(), tw, th, 0, 4)) return false;
  const auto append = [](void* context, void* data, int size) {
    static_cast<std::string*>(context)->append(static_cast<const char*>(data), size_t(size));
  };
  return stbi_write_png_to_func(append, &png, tw, th, 4, small.data(), tw * 4) != 0;
}

std::string NotebookBase64(const std::string& bytes) {
  return Base64Encode(reinterpret_cast<const unsigned char*>(bytes.data()), int(bytes.size()));
}

}  // namespace

// No database is the quiet case with nothing to import. An exception leaving Import is logged
// here, so the object is still constructed and m_stored keeps the count reached so far.
NotebookImporter::NotebookImporter(CardManager& cards) {
  m_databasePath = QX::FileSystem::GetAbsolutePath("localdb.sqlite", QX::Location::LocalAppData).string();
  if (!QX::FileSystem::IsFile("localdb.sqlite", QX::Location::LocalAppData)) return;
  try {
    Import(cards);
  } catch (const std::exception& error) {
    LogMessage(LOG_ERROR, "The notebook import stopped: %s", error.what());
  }
}

void NotebookImporter::Import(CardManager& cards) {
  sqlite3* db = nullptr;
  const std::string native = QX::FileSystem::GetNativePathString(m_databasePath);
  // Read-only mode neither creates a missing database nor changes this one. SQLite can hand back a
  // handle even when opening fails, so it is closed on that path too; closing null does nothing.
  if (sqlite3_open_v2(native.c_str(), &db, SQLITE_OPEN_READONLY, nullptr) != SQLITE_OK) {
    LogMessage(LOG_WARNING, "The notebook database %s cannot be opened: %s", native.c_str(),
               db ? sqlite3_errmsg(db) : "no memory");
    sqlite3_close(db);
    return;
  }
  std::unique_ptr<sqlite3, int (*)(sqlite3*)> closer(db, sqlite3_close);

  std::map<int64_t, NotebookAttachment> attachments;
  // The result is ignored on purpose of the join below: without this table, cards are still
  // imported, with default attachments.
  NotebookRows(db, "TovrinNotebookBackend_volumeattachment", [&](sqlite3_stmt* row) {
    NotebookAttachment a;
    a.id = NotebookInt(row, 0);
    a.project = NotebookText(row, 1);
    a.renderType = NotebookText(row, 2);
    a.scenePose = NotebookText(row, 3);
    a.options = NotebookText(row, 4);
    a.frame = int(NotebookInt(row, 5));
    attachments[a.id] = a;
  });
  std::map<int64_t, std::vector<NotebookSlider>> sliders;
  NotebookRows(db, "TovrinNotebookBackend_slidertable", [&](sqlite3_stmt* row) {
    // Column 3 is the attachment the slider belongs to, the same id that keys the attachments map.
    sliders[NotebookInt(row, 3)].push_back({NotebookText(row, 1), float(NotebookReal(row, 2))});
  });

  const fs::path media = QX::FileSystem::GetAbsolutePath("media", QX::Location::LocalAppData);
  bool allStored = true;
  const bool read = NotebookRows(db, "TovrinNotebookBackend_card", [&](sqlite3_stmt* row) {
    const std::string id = NotebookText(row, 10);
    // Caught per card, so one bad row does not stop the rows after it; it only keeps the notebook
    // from being deleted.
    try {
      const int64_t attachmentId = NotebookInt(row, 12);
      const auto found = attachments.find(attachmentId);
      const NotebookAttachment attachment = found == attachments.end() ? NotebookAttachment() : found->second;
      const auto list = sliders.find(attachmentId);
      CardRecord card;
      card.m_hasPose = true;
      card.m_currentFrame = attachment.frame;
      // The column's text is passed on as a JSON string value; it is not parsed here.
      card.PoseFromJson(Json::Value(NotebookText(row, 7)));
      card.ScenePoseFromJson(Json::Value(attachment.scenePose));
      card.m_projectName = attachment.project;
      card.m_title = NotebookText(row, 1);
      card.m_description = NotebookText(row, 3);
      card.m_imageFilename = NotebookText(row, 2);
      card.m_shaderSettings =
          ShaderSettingsJson(attachment, list == sliders.end() ? std::vector<NotebookSlider>() : list->second);
      const std::string picture = ReadNotebookPicture(media, card.m_imageFilename);
      std::string thumbnail;
      // An empty thumbnail with a true result means a tiny picture, not a failure, so the full
      // picture is stored first and on its own.
      if (!picture.empty() && NotebookThumbnail(picture, thumbnail)) {
        card.m_imageDataFull = NotebookBase64(picture);
        if (!thumbnail.empty()) card.m_imageDataThumbnail = NotebookBase64(thumbnail);
      } else {
        // Kept without a picture rather than lost with the notebook.
        LogMessage(LOG_WARNING, "The notebook card %s has no readable picture.", id.c_str());
      }
      if (cards.SaveCardToDB(card.m_projectName, id, card)) {
        ++m_stored;
      } else {
        allStored = false;
      }
    } catch (const std::exception& error) {
      allStored = false;
      LogMessage(LOG_WARNING, "The notebook card %s was not imported: %s", id.c_str(), error.what());
    }
  });
  // The connection is closed before the delete below, since Windows can refuse to delete a file
  // that is still open.
  closer.reset();

  if (!read || !allStored) {
    LogMessage(LOG_WARNING, "The notebook stays in place: not every card was stored.");
    return;
  }
  // Removing the database is what keeps the next construction from importing again, as the
  // constructor looks for this file. m_removed tells of the database only, not of the media
  // folder.
  m_removed = QX::FileSystem::Delete("localdb.sqlite", QX::Location::LocalAppData);
  if (QX::FileSystem::IsDirectory("media", QX::Location::LocalAppData)) {
    QX::FileSystem::Delete("media", QX::Location::LocalAppData);
  }
}
