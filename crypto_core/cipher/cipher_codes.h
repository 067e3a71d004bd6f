/*
 * The container format's cipher codes, the one set every room names them by. Plain C, so
 * that the engines' exported headers can pass them on to their callers.
 */
#ifndef VESP_CIPHER_CODES_H
#define VESP_CIPHER_CODES_H

#define VESP_CIPHER_NONE 0
#define VESP_CIPHER_AES 11       /* AES-256 */
#define VESP_CIPHER_AES_XTS 12   /* AES-256 in XTS mode */
#define VESP_CIPHER_AES_TWEAK 33 /* the tweak key's cipher; on disk 32 */
#define VESP_CIPHER_BLOWFISH 99
#define VESP_CIPHER_AES_BLOWFISH 110
#define VESP_CIPHER_INVALID (-99)     /* any code the format does not know */
#define VESP_CIPHER_DISK_AES_TWEAK 32 /* how a header stores VESP_CIPHER_AES_TWEAK */

#endif /* VESP_CIPHER_CODES_H */
