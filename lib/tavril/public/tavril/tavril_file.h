/* tavril_file.h: the blob layouts of the policy file.
 *
 * The policy file (header and descriptor table in <tavril/tavril.h>) holds
 * typed blobs. This header declares the layout of each blob that the library
 * reads, for readers and writers of policy files alike. Every field is
 * little-endian. Offsets in a blob header count from the blob's first byte;
 * string offsets count from the start of the blob's string table. Strings end
 * with a NUL byte and compare byte for byte.
 *
 * Each blob begins with a blob_type word holding its tag; no reader consults
 * it. The fields marked "not read" are for writers and tools only.
 *
 * Plain C: compiles as C11 and as C++.
 */
#ifndef TAVRIL_TAVRIL_FILE_H
#define TAVRIL_TAVRIL_FILE_H

#include <stddef.h>
#include <stdint.h>

#include <tavril/tavril.h>

#ifdef __cplusplus
extern "C" {
#endif

/* ---------------------------------------------------------------------------
 * Custom index ("CIDX"): custom class name -> custom class blob.
 * Entries are searched in array order; the first with the name wins.
 */
typedef struct {
    uint32_t blob_type;           /* "CIDX"; not read */
    uint32_t policy_id;           /* policy of the index; not read */
    uint32_t custom_index_offset; /* entry array */
    uint32_t custom_index_count;  /* entries */
    uint32_t string_offset;       /* string table */
    uint32_t string_size;         /* bytes of string table; not read */
} tavril_custom_index_blob_t;

typedef struct {
    uint32_t name_offset; /* class name, in the index's string table */
    uint32_t blob_offset; /* absolute file offset of the class blob */
    uint32_t blob_size;   /* its length in bytes */
} tavril_custom_index_entry_t;

/* ---------------------------------------------------------------------------
 * Type map ("TMAP"): the types 0 .. type_count-1 and their names.
 *   id_to_name_offset: type_count words, word i the name offset of type i;
 *   sorted_id_offset:  type_count type ids, ordered by ascending name
 *                      (strcmp order); the name lookup bisects it.
 */
typedef struct {
    uint32_t blob_type;         /* "TMAP"; not read */
    uint32_t type_count;
    uint32_t id_to_name_offset;
    uint32_t sorted_id_offset;
    uint32_t string_offset;
    uint32_t string_size;       /* not read */
} tavril_tm_blob_t;

/* ---------------------------------------------------------------------------
 * Derive blob ("DRVT"): for each source type, derived names and their types.
 * Type records are sorted by ascending type_id; a record's mappings are
 * map_count consecutive mapping records from index map_offset, and the first
 * mapping with a name wins.
 */
typedef struct {
    uint32_t blob_type;      /* "DRVT"; not read */
    uint32_t policy_id;      /* not read */
    uint32_t types_offset;   /* type record array */
    uint32_t type_count;
    uint32_t mapping_offset; /* mapping record array */
    uint32_t mapping_count;  /* not read */
    uint32_t string_offset;
    uint32_t string_size;    /* not read */
} tavril_derive_blob_t;

typedef struct {
    uint32_t type_id;    /* source type */
    uint32_t map_offset; /* first mapping, counted in mapping records */
    uint32_t map_count;
} tavril_derive_type_t;

typedef struct {
    uint32_t str_offset;      /* derived name, in the string table */
    uint32_t derived_type_id; /* what the name resolves to for the source type */
} tavril_derive_mapping_t;

/* ---------------------------------------------------------------------------
 * Custom class blob ("CUST"): one permission class, reached through the
 * custom index. The string at offset 0 of its string table is the class name
 * under which the index lists it.
 *
 * Type records are sorted by ascending type_id, one per sender type; each is
 * (permission_count + 2) * 4 bytes: type_id, range_offset, then one rule per
 * rule slot. A permission-name record's index selects the slot (0x7FFFFFFF:
 * the name has none). A rule's ranges are the range records
 * range_offset + offset .. range_offset + offset + count - 1, ascending by low;
 * an object type is granted when it lies in one of them (bounds included).
 */
#define TAVRIL_PERMISSION_NO_SLOT 0x7FFFFFFFu

typedef struct {
    uint32_t blob_type;         /* "CUST"; not read */
    uint32_t policy_id;         /* the policy the class was built for */
    uint32_t class_id;          /* carried into the trace events */
    uint32_t permission_offset; /* permission-name array */
    uint32_t permission_count;  /* names, and rule slots per type record */
    uint32_t types_offset;      /* type record array */
    uint32_t type_count;
    uint32_t range_offset;      /* range array */
    uint32_t range_count;       /* not read */
    uint32_t string_offset;
    uint32_t string_size;       /* not read */
} tavril_custom_class_blob_t;

typedef struct {
    uint32_t name_offset; /* permission name, in the string table */
    uint32_t index;       /* rule slot, or TAVRIL_PERMISSION_NO_SLOT */
} tavril_custom_permission_t;

typedef struct {
    uint16_t offset; /* first range, counted from the type record's range_offset */
    uint16_t count;  /* ranges; 0 grants nothing */
} tavril_custom_rule_t;

#ifdef __cplusplus
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wpedantic"
#endif
typedef struct {
    uint32_t type_id;      /* sender type */
    uint32_t range_offset; /* this type's first range, counted in range records */
    tavril_custom_rule_t permissions[]; /* permission_count rules */
} tavril_custom_type_t;
#ifdef __cplusplus
#pragma GCC diagnostic pop
#endif

typedef struct {
    uint16_t low;  /* lowest object type of the range */
    uint16_t high; /* highest object type of the range */
} tavril_custom_range_t;

TAVRIL_STATIC_ASSERT(sizeof(tavril_custom_index_blob_t) == 24, "custom index header");
TAVRIL_STATIC_ASSERT(offsetof(tavril_custom_index_blob_t, custom_index_offset) == 8, "");
TAVRIL_STATIC_ASSERT(offsetof(tavril_custom_index_blob_t, custom_index_count) == 12, "");
TAVRIL_STATIC_ASSERT(offsetof(tavril_custom_index_blob_t, string_offset) == 16, "");
TAVRIL_STATIC_ASSERT(offsetof(tavril_custom_index_blob_t, string_size) == 20, "");
TAVRIL_STATIC_ASSERT(sizeof(tavril_custom_index_entry_t) == 12, "custom index entry");
TAVRIL_STATIC_ASSERT(offsetof(tavril_custom_index_entry_t, blob_offset) == 4, "");
TAVRIL_STATIC_ASSERT(offsetof(tavril_custom_index_entry_t, blob_size) == 8, "");

TAVRIL_STATIC_ASSERT(sizeof(tavril_tm_blob_t) == 24, "type map header");
TAVRIL_STATIC_ASSERT(offsetof(tavril_tm_blob_t, type_count) == 4, "");
TAVRIL_STATIC_ASSERT(offsetof(tavril_tm_blob_t, id_to_name_offset) == 8, "");
TAVRIL_STATIC_ASSERT(offsetof(tavril_tm_blob_t, sorted_id_offset) == 12, "");
TAVRIL_STATIC_ASSERT(offsetof(tavril_tm_blob_t, string_offset) == 16, "");
TAVRIL_STATIC_ASSERT(offsetof(tavril_tm_blob_t, string_size) == 20, "");

TAVRIL_STATIC_ASSERT(sizeof(tavril_derive_blob_t) == 32, "derive header");
TAVRIL_STATIC_ASSERT(offsetof(tavril_derive_blob_t, policy_id) == 4, "");
TAVRIL_STATIC_ASSERT(offsetof(tavril_derive_blob_t, types_offset) == 8, "");
TAVRIL_STATIC_ASSERT(offsetof(tavril_derive_blob_t, type_count) == 12, "");
TAVRIL_STATIC_ASSERT(offsetof(tavril_derive_blob_t, mapping_offset) == 16, "");
TAVRIL_STATIC_ASSERT(offsetof(tavril_derive_blob_t, mapping_count) == 20, "");
TAVRIL_STATIC_ASSERT(offsetof(tavril_derive_blob_t, string_offset) == 24, "");
TAVRIL_STATIC_ASSERT(offsetof(tavril_derive_blob_t, string_size) == 28, "");
TAVRIL_STATIC_ASSERT(sizeof(tavril_derive_type_t) == 12, "derive type record");
TAVRIL_STATIC_ASSERT(offsetof(tavril_derive_type_t, map_offset) == 4, "");
TAVRIL_STATIC_ASSERT(offsetof(tavril_derive_type_t, map_count) == 8, "");
TAVRIL_STATIC_ASSERT(sizeof(tavril_derive_mapping_t) == 8, "derive mapping record");
TAVRIL_STATIC_ASSERT(offsetof(tavril_derive_mapping_t, derived_type_id) == 4, "");

TAVRIL_STATIC_ASSERT(sizeof(tavril_custom_class_blob_t) == 44, "custom class header");
TAVRIL_STATIC_ASSERT(offsetof(tavril_custom_class_blob_t, policy_id) == 4, "");
TAVRIL_STATIC_ASSERT(offsetof(tavril_custom_class_blob_t, class_id) == 8, "");
TAVRIL_STATIC_ASSERT(offsetof(tavril_custom_class_blob_t, permission_offset) == 12, "");
TAVRIL_STATIC_ASSERT(offsetof(tavril_custom_class_blob_t, permission_count) == 16, "");
TAVRIL_STATIC_ASSERT(offsetof(tavril_custom_class_blob_t, types_offset) == 20, "");
TAVRIL_STATIC_ASSERT(offsetof(tavril_custom_class_blob_t, type_count) == 24, "");
TAVRIL_STATIC_ASSERT(offsetof(tavril_custom_class_blob_t, range_offset) == 28, "");
TAVRIL_STATIC_ASSERT(offsetof(tavril_custom_class_blob_t, range_count) == 32, "");
TAVRIL_STATIC_ASSERT(offsetof(tavril_custom_class_blob_t, string_offset) == 36, "");
TAVRIL_STATIC_ASSERT(offsetof(tavril_custom_class_blob_t, string_size) == 40, "");
TAVRIL_STATIC_ASSERT(sizeof(tavril_custom_permission_t) == 8, "permission-name record");
TAVRIL_STATIC_ASSERT(offsetof(tavril_custom_permission_t, index) == 4, "");
TAVRIL_STATIC_ASSERT(sizeof(tavril_custom_rule_t) == 4, "rule");
TAVRIL_STATIC_ASSERT(offsetof(tavril_custom_rule_t, count) == 2, "");
TAVRIL_STATIC_ASSERT(sizeof(tavril_custom_type_t) == 8, "class type record, fixed part");
TAVRIL_STATIC_ASSERT(offsetof(tavril_custom_type_t, range_offset) == 4, "");
TAVRIL_STATIC_ASSERT(offsetof(tavril_custom_type_t, permissions) == 8, "");
TAVRIL_STATIC_ASSERT(sizeof(tavril_custom_range_t) == 4, "range");
TAVRIL_STATIC_ASSERT(offsetof(tavril_custom_range_t, high) == 2, "");

#ifdef __cplusplus
}
#endif

#endif /* TAVRIL_TAVRIL_FILE_H */
