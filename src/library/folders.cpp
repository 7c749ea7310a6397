/*
 * Stores folders and labels and ties videos to them with short SQL statements. Single edits borrow
 * a connection for one statement, while edits over a list of ids go through batch, which supplies
 * the transaction and leaves the binding of parameters to a callback. The single and list forms of
 * an assignment share one SQL constant, so they write the same thing. New folders and labels take
 * the next free sort_order, which the listing queries then sort by.
 */
#include "library/folders.hpp"

namespace lumora::db {

namespace {

// A null folder_id binds as NULL and takes the video out of its folder.
constexpr const char *kSetFolder = "UPDATE videos SET folder_id = ?1 WHERE id = ?2";
// OR IGNORE skips a row that would break a uniqueness constraint, so such a repeat is no error and
// the stored row keeps its first created_at.
constexpr const char *kAddLabel =
    "INSERT OR IGNORE INTO video_labels (video_id, label_id, created_at) VALUES (?1, ?2, ?3)";
constexpr const char *kRemoveLabel =
    "DELETE FROM video_labels WHERE video_id = ?1 AND label_id = ?2";

// One statement prepared once and run for every id inside one transaction; the first failure
// rolls the whole batch back.
template <typename Bind>
void batch(const Database &db, const std::vector<std::int64_t> &ids, const char *sql, Bind &&bind) {
    // Returns before a connection is taken or a transaction opened.
    if (ids.empty())
        return;
    auto conn = db.locked_conn();
    Transaction tx(*conn);
    auto st = conn->prepare(sql);
    for (std::int64_t id : ids) {
        // The callback must bind every parameter of `sql` for this id. The reset after each run is
        // needed because SQLite refuses new bindings on a statement that has been stepped and not
        // reset.
        bind(st, id);
        st.run();
        st.reset();
    }
    tx.commit();
}

} // namespace

std::vector<models::FolderInfo> list_folders(const Database &db) {
    auto conn = db.locked_conn();
    // Counting in a subquery keeps a folder without videos in the list, with a count of 0.
    auto st =
        conn->prepare("SELECT f.id, f.name, f.color, f.sort_order, f.created_at, "
                      "(SELECT COUNT(*) FROM videos v WHERE v.folder_id = f.id) FROM folders f "
                      "ORDER BY f.sort_order, f.id");
    std::vector<models::FolderInfo> out;
    // The values fill FolderInfo by position, so the SELECT columns and the struct's fields must
    // stay in the same order.
    while (st.step())
        out.push_back({st.get_int(0), st.get_text(1), st.get_optional_text(2), st.get_int(3),
                       st.get_int(4), st.get_int(5)});
    return out;
}

std::int64_t create_folder(const Database &db, std::string_view name,
                           const std::optional<std::string> &color) {
    std::int64_t now = chrono_now_ms();
    auto conn = db.locked_conn();
    std::int64_t order = 0;
    try {
        // MAX over an empty table is NULL, which COALESCE turns into -1, so the first folder gets
        // 0. With stored orders 0, 1 and 4 the next is 5; gaps are not filled.
        order = conn->query_int("SELECT COALESCE(MAX(sort_order), -1) + 1 FROM folders");
    } catch (const SqliteError &) {
        order = 0;
    }
    conn->execute(
        "INSERT INTO folders (name, color, sort_order, created_at) VALUES (?1, ?2, ?3, ?4)", name,
        color, order, now);
    // SQLite keeps the last rowid per connection, so it has to be read on the connection that did
    // the insert, while it is still held.
    return conn->last_insert_rowid();
}

void rename_folder(const Database &db, std::int64_t folder_id, std::string_view name) {
    // The borrowed connection lives until the end of this statement. An id that matches no row
    // updates nothing and raises no error.
    db.locked_conn()->execute("UPDATE folders SET name = ?1 WHERE id = ?2", name, folder_id);
}

void delete_folder(const Database &db, std::int64_t folder_id) {
    db.locked_conn()->execute("DELETE FROM folders WHERE id = ?1", folder_id);
}

void set_video_folder(const Database &db, std::int64_t video_id,
                      std::optional<std::int64_t> folder_id) {
    db.locked_conn()->execute(kSetFolder, folder_id, video_id);
}

void set_videos_folder(const Database &db, const std::vector<std::int64_t> &video_ids,
                       std::optional<std::int64_t> folder_id) {
    batch(db, video_ids, kSetFolder,
          [&](Statement &st, std::int64_t id) { st.bind_all(folder_id, id); });
}

std::vector<models::LabelInfo> list_labels(const Database &db) {
    auto conn = db.locked_conn();
    // The join to videos exists only to test deleted_at. As it sits in the subquery, a label whose
    // videos are all marked deleted is still listed, with 0.
    auto st =
        conn->prepare("SELECT l.id, l.name, l.color, l.created_at, "
                      "(SELECT COUNT(*) FROM video_labels vl JOIN videos v ON v.id = vl.video_id "
                      "WHERE vl.label_id = l.id AND v.deleted_at IS NULL) FROM labels l "
                      "ORDER BY l.sort_order, l.name COLLATE NOCASE");
    std::vector<models::LabelInfo> out;
    while (st.step())
        out.push_back(
            {st.get_int(0), st.get_text(1), st.get_optional_text(2), st.get_int(3), st.get_int(4)});
    return out;
}

std::int64_t create_label(const Database &db, std::string_view name,
                          const std::optional<std::string> &color) {
    std::int64_t now = chrono_now_ms();
    auto conn = db.locked_conn();
    std::int64_t order = conn->query_int("SELECT COALESCE(MAX(sort_order), -1) + 1 FROM labels");
    // When the name is taken the insert is skipped and the given color and order are dropped. The
    // id is therefore looked up by name, since the last inserted rowid would belong to some
    // earlier insert.
    conn->execute("INSERT OR IGNORE INTO labels (name, color, sort_order, created_at) "
                  "VALUES (?1, ?2, ?3, ?4)",
                  name, color, order, now);
    return conn->query_int("SELECT id FROM labels WHERE name = ?1", name);
}

void rename_label(const Database &db, std::int64_t label_id, std::string_view name) {
    db.locked_conn()->execute("UPDATE labels SET name = ?1 WHERE id = ?2", name, label_id);
}

void set_label_color(const Database &db, std::int64_t label_id,
                     const std::optional<std::string> &color) {
    db.locked_conn()->execute("UPDATE labels SET color = ?1 WHERE id = ?2", color, label_id);
}

void delete_label(const Database &db, std::int64_t label_id) {
    db.locked_conn()->execute("DELETE FROM labels WHERE id = ?1", label_id);
}

void set_label_order(const Database &db, const std::vector<std::int64_t> &label_ids) {
    // The callback captures the counter by reference and advances it once per id: the list 7, 3, 9
    // stores 0, 1 and 2. If an id appears twice, its later position wins.
    std::int64_t position = 0;
    batch(db, label_ids, "UPDATE labels SET sort_order = ?1 WHERE id = ?2",
          [&](Statement &st, std::int64_t id) { st.bind_all(position++, id); });
}

void add_label_to_video(const Database &db, std::int64_t video_id, std::int64_t label_id) {
    db.locked_conn()->execute(kAddLabel, video_id, label_id, chrono_now_ms());
}

void add_label_to_videos(const Database &db, const std::vector<std::int64_t> &video_ids,
                         std::int64_t label_id) {
    // Taken once, so every row added by this call carries the same created_at.
    std::int64_t now = chrono_now_ms();
    batch(db, video_ids, kAddLabel,
          [&](Statement &st, std::int64_t id) { st.bind_all(id, label_id, now); });
}

void remove_label_from_video(const Database &db, std::int64_t video_id, std::int64_t label_id) {
    db.locked_conn()->execute(kRemoveLabel, video_id, label_id);
}

void remove_label_from_videos(const Database &db, const std::vector<std::int64_t> &video_ids,
                              std::int64_t label_id) {
    // A video that does not carry the label matches no row, and the batch goes on.
    batch(db, video_ids, kRemoveLabel,
          [&](Statement &st, std::int64_t id) { st.bind_all(id, label_id); });
}

} // namespace lumora::db
