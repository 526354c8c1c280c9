// A zip of the results, stored as they are (PNG files are compressed already): a Blob made
// of the entries' own Blobs between small headers, so that zipping copies no file and takes
// no time however large the results are. ZIP64 records where sizes or offsets need them.
// Entries are made on Unix, readable by all: unzip then takes the names as the UTF-8 they
// are (it reads the UTF-8 flag only for archives made on Unix) and gives them mode 644.

const MADE_ON_UNIX = (3 << 8) | 45; // version 4.5: ZIP64
const UTF8_NAMES = 1 << 11;
const FILE_644 = (0o100644 << 16) >>> 0;
const MAX32 = 0xffffffff;

function dosTime(date) {
  return {
    time: (date.getHours() << 11) | (date.getMinutes() << 5) | (date.getSeconds() >> 1),
    day: ((Math.max(date.getFullYear(), 1980) - 1980) << 9) | ((date.getMonth() + 1) << 5) | date.getDate(),
  };
}

function writer(size) {
  const bytes = new Uint8Array(size);
  const view = new DataView(bytes.buffer);
  let at = 0;
  return {
    bytes,
    u16(value) { view.setUint16(at, value, true); at += 2; },
    u32(value) { view.setUint32(at, value, true); at += 4; },
    u64(value) { view.setBigUint64(at, BigInt(value), true); at += 8; },
    raw(data) { bytes.set(data, at); at += data.length; },
  };
}

// The zip of `entries`, [{ path, blob, crc, size }] (crc the CRC-32 of the blob's bytes).
export function zipBlob(entries, date = new Date()) {
  const { time, day } = dosTime(date);
  const parts = [];
  const central = [];
  let offset = 0;
  for (const { path, blob, crc, size } of entries) {
    const name = new TextEncoder().encode(path);
    const large = size >= MAX32;
    const local = writer(30 + name.length + (large ? 20 : 0));
    local.u32(0x04034b50);
    local.u16(large ? 45 : 10);
    local.u16(UTF8_NAMES);
    local.u16(0); // stored
    local.u16(time);
    local.u16(day);
    local.u32(crc);
    local.u32(large ? MAX32 : size);
    local.u32(large ? MAX32 : size);
    local.u16(name.length);
    local.u16(large ? 20 : 0);
    local.raw(name);
    if (large) {
      local.u16(0x0001);
      local.u16(16);
      local.u64(size);
      local.u64(size);
    }
    parts.push(local.bytes, blob);
    central.push({ name, crc, size, offset });
    offset += local.bytes.length + size;
  }
  const directoryStart = offset;
  for (const { name, crc, size, offset: at } of central) {
    const wide = [size >= MAX32, size >= MAX32, at >= MAX32];
    const extra = wide.filter(Boolean).length * 8;
    const record = writer(46 + name.length + (extra ? 4 + extra : 0));
    record.u32(0x02014b50);
    record.u16(MADE_ON_UNIX);
    record.u16(extra ? 45 : 10);
    record.u16(UTF8_NAMES);
    record.u16(0);
    record.u16(time);
    record.u16(day);
    record.u32(crc);
    record.u32(wide[0] ? MAX32 : size);
    record.u32(wide[1] ? MAX32 : size);
    record.u16(name.length);
    record.u16(extra ? 4 + extra : 0);
    record.u16(0); // comment
    record.u16(0); // disk
    record.u16(0); // internal attributes
    record.u32(FILE_644);
    record.u32(wide[2] ? MAX32 : at);
    record.raw(name);
    if (extra) {
      record.u16(0x0001);
      record.u16(extra);
      if (wide[0]) record.u64(size);
      if (wide[1]) record.u64(size);
      if (wide[2]) record.u64(at);
    }
    parts.push(record.bytes);
    offset += record.bytes.length;
  }
  const directorySize = offset - directoryStart;
  const count = central.length;
  if (count >= 0xffff || directoryStart >= MAX32 || directorySize >= MAX32) {
    const end64 = writer(56 + 20);
    end64.u32(0x06064b50);
    end64.u64(44);
    end64.u16(MADE_ON_UNIX);
    end64.u16(45);
    end64.u32(0);
    end64.u32(0);
    end64.u64(count);
    end64.u64(count);
    end64.u64(directorySize);
    end64.u64(directoryStart);
    end64.u32(0x07064b50); // its locator
    end64.u32(0);
    end64.u64(offset);
    end64.u32(1);
    parts.push(end64.bytes);
  }
  const end = writer(22);
  end.u32(0x06054b50);
  end.u16(0);
  end.u16(0);
  end.u16(Math.min(count, 0xffff));
  end.u16(Math.min(count, 0xffff));
  end.u32(Math.min(directorySize, MAX32));
  end.u32(Math.min(directoryStart, MAX32));
  end.u16(0);
  parts.push(end.bytes);
  return new Blob(parts, { type: 'application/zip' });
}
