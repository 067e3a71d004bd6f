/*
 * TWLRawStatus.h: every status code TWLRawEngine.so reports, in one place. Plain C, so that
 * C callers, the export header and the engine's own layers share the same numbers; the
 * engine's inner code sets are defined from these.
 */
#ifndef TWL_RAW_STATUS_H
#define TWL_RAW_STATUS_H

/* Status of a find record (TWLFindData.status). */
#define TWL_FIND_ENTRY 0
#define TWL_FIND_NO_MORE 3
/* Any other status ends a listing that met a folder it could not read to its end (the
 * entries before were listed): the status is the volume's error code, the one
 * TWLGetLastError gives (5 disk I/O error, 9 FAT structure corrupt). */

/* The volume's last-error codes (TWLGetLastError). */
#define TWL_ERROR_NONE 0
#define TWL_ERROR_OUT_OF_MEMORY 1
#define TWL_ERROR_CHAIN_SIZE_MISMATCH 2
#define TWL_ERROR_NAME_EXISTS 4
#define TWL_ERROR_DISK_IO 5
#define TWL_ERROR_INVALID_NAME 6
#define TWL_ERROR_INVALID_ARGUMENT 7
#define TWL_ERROR_VOLUME_FULL 8
#define TWL_ERROR_FAT_CORRUPT 9
#define TWL_ERROR_NOT_FOUND 12
/* Codes earlier engines reported and this one does not; callers keep their texts. */
#define TWL_ERROR_IMAGE_TOO_SMALL 10
#define TWL_ERROR_FILE_TOO_LARGE 100
#define TWL_ERROR_NO_FREE_SPACE 101

/* Open errors written through the error pointer of the open functions. */
#define TWL_OPEN_OK 0
#define TWL_OPEN_NO_MEMORY 2
#define TWL_OPEN_WRONG_PASSWORD 3
#define TWL_OPEN_UNSUPPORTED 4
#define TWL_OPEN_UNREADABLE 11
#define TWL_OPEN_NO_HEADER 13
#define TWL_OPEN_HTTP_SETUP 14
#define TWL_OPEN_HTTP_ANSWER 15
#define TWL_OPEN_HTTP_REQUEST 16
#define TWL_OPEN_BAD_SIGNATURE 17
#define TWL_OPEN_READ_ONLY_KEY 40
/* The container is held by another program (mounted, or open in another engine). */
#define TWL_OPEN_IN_USE 55
#define TWL_OPEN_NO_SOURCE_MEMORY 100
#define TWL_OPEN_HTTP_READ 6060
#define TWL_OPEN_SLOT_MISMATCH 3001

#endif /* TWL_RAW_STATUS_H */
