// The Zentadok web service as this program uses it, in one place: every request it sends, what
// goes with it and what the program relies on in return. The inbox client, the heartbeat and
// device pairing build their requests from these names.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

namespace desktop_agent {

// Paths are appended to `server_url` with its trailing "/" removed; the address must use HTTPS
// unless it is local. Request bodies are JSON objects. A bearer request sends
// "Authorization: Bearer <session_token>", the token being the login cookie's value or the
// device token from pairing; status 401 on any bearer request means the token is refused.
//
// request                          auth          sent                    relied on
// POST /api/auth/login             stored token  username, password      401 for a wrong name or
//                                  when there    (in this order)         password; cookie
//                                  is one                                hb_session = login
//                                                                        token; body {"user":
//                                                                        {id, username,
//                                                                        display_name}}
// GET  /api/documents/inbox        bearer        ?status_filter=pending  JSON array of documents:
//                                                                        id (integer), user_id,
//                                                                        category_name,
//                                                                        original_filename,
//                                                                        created_at (date first)
// GET  /api/documents/{id}/file    bearer        ?download=true          the file's bytes with a
//                                                                        Content-Type naming the
//                                                                        type
// PUT  /api/documents/{id}/status  bearer        {"status": "archived"}  a status below 400
// POST /api/studio/heartbeat       bearer        the status report       200 accepted, 401 token
//                                                                        refused, 409 device
//                                                                        limit, 429 too many
// POST /api/studio/pair/complete   none          code, device_id,        200 {device_token,
//                                                device_name,            user_id}; 429 too many
//                                                app_version             attempts; other: code
//                                                                        refused, maybe with a
//                                                                        {"detail": …} body
struct WebRequest {
  std::string_view method;
  std::string_view path;  // "{id}" stands for a document's number
};

inline constexpr WebRequest WEB_LOGIN{"POST", "/api/auth/login"};
inline constexpr WebRequest WEB_INBOX{"GET", "/api/documents/inbox"};
inline constexpr WebRequest WEB_DOCUMENT_FILE{"GET", "/api/documents/{id}/file"};
inline constexpr WebRequest WEB_DOCUMENT_STATUS{"PUT", "/api/documents/{id}/status"};
inline constexpr WebRequest WEB_HEARTBEAT{"POST", "/api/studio/heartbeat"};
inline constexpr WebRequest WEB_PAIR_COMPLETE{"POST", "/api/studio/pair/complete"};

// The cookie of the login answer that holds the login token.
inline constexpr std::string_view SESSION_COOKIE = "hb_session";
// Inbox filter for documents not yet handled, and the status the program may set.
inline constexpr std::string_view INBOX_PENDING = "pending";
inline constexpr std::string_view STATUS_ARCHIVED = "archived";

// The image types the web service takes as uploads.
inline constexpr std::array<std::string_view, 5> ALLOWED_TYPES{
    "image/jpeg", "image/png", "image/webp", "image/heic", "image/heif"};
// Content types under which a document's file is accepted for download.
inline constexpr std::array<std::string_view, 6> DOWNLOAD_TYPES{
    "image/jpeg", "image/png", "image/webp", "image/heic", "image/heif", "application/pdf"};

// The request's path with "{id}" replaced by the document's number in decimal.
inline std::string web_path(const WebRequest& request, std::int64_t id) {
  std::string path(request.path);
  if (auto at = path.find("{id}"); at != std::string::npos) path.replace(at, 4, std::to_string(id));
  return path;
}

}  // namespace desktop_agent
