/*
 * Fixes the strings that the writing and reading code must agree on: member names, and the tags
 * that tell body kinds apart. They are part of the stored format, so changing one leaves rows
 * already written with the old string unreadable for that member.
 */
#pragma once
// Member names of a message's JSON document, kept in the database's msgbody column. The
// message, its bodies and the encoder share them; the message searches match against them.

namespace quorvel {

// The decoder treats "from" and "to" as optional and leaves the field empty when one cannot be
// read.
inline constexpr const char* ATTR_FROM = "from";
inline constexpr const char* ATTR_TO = "to";
inline constexpr const char* ATTR_BODIES = "bodies";
// Written only when there are attributes; read both as an array of objects and as one object.
inline constexpr const char* ATTR_EXT = "ext";
inline constexpr const char* ATTR_TYPE = "type";
// The tags from here to ATTR_TYPE_COMMAND are values of "type", not member names.
inline constexpr const char* ATTR_TYPE_TXT = "txt";
inline constexpr const char* ATTR_TYPE_IMG = "img";
inline constexpr const char* ATTR_TYPE_VIDEO = "video";
inline constexpr const char* ATTR_TYPE_LOCATION = "loc";
inline constexpr const char* ATTR_TYPE_VOICE = "audio";
inline constexpr const char* ATTR_TYPE_FILE = "file";
inline constexpr const char* ATTR_TYPE_COMMAND = "cmd";
inline constexpr const char* ATTR_MSG = "msg";
inline constexpr const char* ATTR_URL = "url";
inline constexpr const char* ATTR_SECRET = "secret";
inline constexpr const char* ATTR_FILENAME = "filename";
inline constexpr const char* ATTR_FILELEN = "file_length";
inline constexpr const char* ATTR_LOCALPATH = "localPath";
inline constexpr const char* ATTR_ATTACHMENTDOWNLOADSTATUS = "attachmentDownloadStatus";
inline constexpr const char* ATTR_SIZE = "size";
inline constexpr const char* ATTR_SIZE_WIDTH = "width";
inline constexpr const char* ATTR_SIZE_HEIGHT = "height";
// Stored as "length", a different member from the "file_length" of ATTR_FILELEN.
inline constexpr const char* ATTR_DURATION = "length";
inline constexpr const char* ATTR_THUMB_REMOTE = "thumb";
inline constexpr const char* ATTR_THUMB_SECRET = "thumb_secret";
inline constexpr const char* ATTR_THUMB_FILENAME = "thumbFilename";
inline constexpr const char* ATTR_THUMB_FILELEN = "thumbFileLength";
inline constexpr const char* ATTR_THUMB_SIZE = "thumbSize";
// Named apart from "width" and "height", so both pairs can stand in one object without clashing.
inline constexpr const char* ATTR_THUMB_SIZE_WIDTH = "thumbWidth";
inline constexpr const char* ATTR_THUMB_SIZE_HEIGHT = "thumbHeight";
inline constexpr const char* ATTR_THUMB_LOCALPATH = "thumbLocalPath";
inline constexpr const char* ATTR_THUMB_DOWNLOADSTATUS = "thumbnailDownloadStatus";
inline constexpr const char* ATTR_LAT = "lat";
inline constexpr const char* ATTR_LNG = "lng";
inline constexpr const char* ATTR_ADDR = "addr";
inline constexpr const char* ATTR_ACTION = "action";
inline constexpr const char* ATTR_PARAMS = "param";
// Marks an extension attribute whose string value is JSON text.
inline constexpr const char* IS_JSONSTRING = "IsJsonString";

}  // namespace quorvel
