#pragma once
// The ini-file library: plain functions over an opaque document handle.
//
// A document holds a whole ini file in memory: sections in file order, each
// with its items (key, value, line read from, quote character). Reads replace
// the whole content; writes emit the whole document. All text is narrow bytes,
// passed as NUL-terminated strings; nothing is converted between encodings.
//
// Results are plain integers: 1 success or found, 0 not found, negative values
// are the error codes below. Pointers handed out (names, raw values) stay
// valid until the item or section they belong to is changed or removed;
// decoded values handed out by IniDoc_GetString live in the document's scratch
// buffer until the next decoding call. A document is used by one thread at a
// time; every function but IniDoc_Create and IniDoc_Destroy needs a live one.
#include <cstddef>
#include <cstdint>
#include <cstdio>

struct IniDoc;

// Error codes.
inline constexpr int32_t kIniSeekFailed = -1;        // stream cannot be positioned at its start
inline constexpr int32_t kIniNoRoomForPiece = -2;    // line width leaves no room for a split value
inline constexpr int32_t kIniUnsupportedMark = -3;   // UTF-16 or UTF-32 byte-order mark
inline constexpr int32_t kIniNoPath = -4;            // no remembered path
inline constexpr int32_t kIniStreamRefused = -5;     // stream write refused, truncation/rewind/fsync failed
inline constexpr int32_t kIniEmptyName = -6;         // empty section or key in a put
inline constexpr int32_t kIniOutOfMemory = -12;
inline constexpr int32_t kIniAccess = -13;           // target not creatable/updatable, rename failed
inline constexpr int32_t kIniInvalid = -22;          // null stream/path/buffer, missing file, unwritable text
inline constexpr int32_t kIniWriteShort = -28;       // a line or the final flush was not written
inline constexpr int32_t kIniValueTooLong = -34;     // value does not fit the caller's buffer
inline constexpr int32_t kIniOpenForReadFailed = -5001;
inline constexpr int32_t kIniReadError = -5002;
inline constexpr int32_t kIniNoTempFile = -5003;
inline constexpr int32_t kIniOpenForWriteFailed = -5004;
inline constexpr int32_t kIniBadInt = -5021;         // also: break character of 128 or more
inline constexpr int32_t kIniBadUInt = -5022;
inline constexpr int32_t kIniBadDouble = -5023;
inline constexpr int32_t kIniBadBool = -5024;

// Read flags.
inline constexpr int32_t kIniReadKeepEmpty = 0x01;     // keep items with an empty value
inline constexpr int32_t kIniReadDoubleQuotes = 0x02;  // strip enclosing double quotes
inline constexpr int32_t kIniReadSingleQuotes = 0x04;  // strip enclosing single quotes
inline constexpr int32_t kIniReadColonAndNull = 0x08;  // ':' separates; items before any header kept in "(null)"

// Write flags.
inline constexpr int32_t kIniWriteUtf8Mark = 0x01;     // start with EF BB BF
inline constexpr int32_t kIniWriteViaTemp = 0x02;      // the target must be writable first; streams are refused
inline constexpr int32_t kIniWriteUniqueTemp = 0x04;   // with 0x02, the temporary is "ini$$.TMP..." not "<name>.TMP..."
inline constexpr int32_t kIniWriteSpacedEquals = 0x08; // " = " between key and value
inline constexpr int32_t kIniWriteKeepTogether = 0x10; // no blank lines around sections read from a file
inline constexpr int32_t kIniWriteSync = 0x20;         // fsync before closing

// Life cycle. Create takes 0 (anything else gives null); Destroy accepts null.
IniDoc* IniDoc_Create(int32_t reserved);
void IniDoc_Destroy(IniDoc* doc);

// Reading and writing. Reads return 0 on success, writes 0 on success.
int32_t IniDoc_ReadFromFile(IniDoc* doc, const char* path);
int32_t IniDoc_ReadFromStream(IniDoc* doc, FILE* stream);
// Reads a whole ini text held in memory (`size` bytes, NULs included).
int32_t IniDoc_ReadFromBuffer(IniDoc* doc, const char* bytes, size_t size);
// Every save writes a temporary file created exclusively in the target's
// directory, with the old file's mode and owner (0644 for a new one), syncs
// it and renames it over the target; on failure the target is untouched.
int32_t IniDoc_WriteToFile(IniDoc* doc, const char* path);
// keep == 0 truncates the stream's file and rewinds it first.
int32_t IniDoc_WriteToStream(IniDoc* doc, FILE* stream, int32_t keep);
// The bytes a save would write, in a new block freed with free().
int32_t IniDoc_WriteToBuffer(IniDoc* doc, char** bytes, size_t* size);
// 1 when the remembered file's modification time moved, 0 when not.
int32_t IniDoc_HasFileChanged(IniDoc* doc);

// Settings. The flag setters return the previous value.
int32_t IniDoc_SetMergeDuplicates(IniDoc* doc, int32_t flag);
int32_t IniDoc_SetCaseSensitive(IniDoc* doc, int32_t flag);
// Line width -1 is unlimited; the break character must be in 0..127.
int32_t IniDoc_SetWriteLayout(IniDoc* doc, int32_t lineWidth, int32_t breakChar, int32_t writeFlags);
int32_t IniDoc_SetReadFlags(IniDoc* doc, int32_t readFlags);
int32_t IniDoc_GetFirstBadLine(IniDoc* doc);
int32_t IniDoc_GetLastItemLine(IniDoc* doc);

// Structure.
int32_t IniDoc_SectionExists(IniDoc* doc, const char* section);
int32_t IniDoc_ItemExists(IniDoc* doc, const char* section, const char* key);
int32_t IniDoc_GetSectionLine(IniDoc* doc, const char* section);
int32_t IniDoc_GetItemLine(IniDoc* doc, const char* section, const char* key);
int32_t IniDoc_GetNumberOfSections(IniDoc* doc);
int32_t IniDoc_GetNthSectionName(IniDoc* doc, int32_t n, const char** name);
int32_t IniDoc_GetNumberOfItems(IniDoc* doc, const char* section);
int32_t IniDoc_GetNthItemName(IniDoc* doc, const char* section, int32_t n, const char** key);
int32_t IniDoc_GetNthItemValue(IniDoc* doc, const char* section, int32_t n, const char** value);

// Values as stored. The buffer forms fail with kIniValueTooLong (buffer left
// empty) when the value and its terminator do not fit; copies are freed with free().
int32_t IniDoc_GetRawString(IniDoc* doc, const char* section, const char* key, const char** value);
int32_t IniDoc_GetRawStringIntoBuffer(IniDoc* doc, const char* section, const char* key,
                                      char* buffer, uint32_t size);
int32_t IniDoc_GetRawStringCopy(IniDoc* doc, const char* section, const char* key, char** value);

// Values with escape sequences decoded.
int32_t IniDoc_GetString(IniDoc* doc, const char* section, const char* key, const char** value);
int32_t IniDoc_GetStringIntoBuffer(IniDoc* doc, const char* section, const char* key,
                                   char* buffer, uint32_t size);
int32_t IniDoc_GetStringCopy(IniDoc* doc, const char* section, const char* key, char** value);

// Typed values: 1 and the value, 0 when missing or blank, else the type's error.
int32_t IniDoc_GetBool(IniDoc* doc, const char* section, const char* key, int32_t* value);
int32_t IniDoc_GetInt(IniDoc* doc, const char* section, const char* key, int32_t* value);
int32_t IniDoc_GetUInt(IniDoc* doc, const char* section, const char* key, uint32_t* value);
int32_t IniDoc_GetDouble(IniDoc* doc, const char* section, const char* key, double* value);

// Changes. Texts that could not be read back as written (line ends anywhere,
// '=' or a leading '[' or ';' in a key, ']' in a section name) give kIniInvalid.
int32_t IniDoc_SetValue(IniDoc* doc, const char* section, const char* key, const char* text,
                        int32_t quoteChar);
int32_t IniDoc_PutStringEx(IniDoc* doc, const char* section, const char* key, const char* text,
                           int32_t quote, int32_t escape);
int32_t IniDoc_PutRawString(IniDoc* doc, const char* section, const char* key, const char* text);
int32_t IniDoc_PutString(IniDoc* doc, const char* section, const char* key, const char* text);
int32_t IniDoc_PutBool(IniDoc* doc, const char* section, const char* key, int32_t flag);
int32_t IniDoc_PutInt(IniDoc* doc, const char* section, const char* key, int32_t value);
int32_t IniDoc_PutUInt(IniDoc* doc, const char* section, const char* key, uint32_t value);
int32_t IniDoc_PutDouble(IniDoc* doc, const char* section, const char* key, double value);
int32_t IniDoc_RemoveItem(IniDoc* doc, const char* section, const char* key);
int32_t IniDoc_RemoveSection(IniDoc* doc, const char* section);
int32_t IniDoc_RenameSection(IniDoc* doc, const char* section, const char* newName);
