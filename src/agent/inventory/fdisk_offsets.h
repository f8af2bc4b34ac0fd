// Where a volume starts on its disk, from fdisk's partition listing. The
// parser is pure (any thread); get_volume_offset_on_disk runs fdisk and is
// called on the main thread during start-up.
#pragma once

#include <stdint.h>

#include <string>

// Byte offset of `volume` on disk `dev` from fdisk's listing: 0 when they are
// the same device (fdisk is not run), -1 when the volume is not a partition in
// the listing. The start sector is scaled by the listing's "Units" line, or by
// `sector_size` when the listing has none.
int64_t get_volume_offset_on_disk(const char* volume, const char* dev, int sector_size = 512);

// Start of `volume` in bytes in an `fdisk -l` listing (with or without
// --bytes), or -1 when no partition line names it. Sectors are scaled by the
// "Units" line, else by `sector_size`.
int64_t parse_fdisk_offset(const std::string& listing, const char* volume, int sector_size = 512);
