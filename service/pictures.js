// Chooses the picture that answers a request, then hands the request to one
// of the internal locations in pictures.conf, which send the file itself.
//
// A category is a folder directly under the server's root. Its candidates are
// the regular files in it whose name does not start with a dot and ends in
// .jpg, .jpeg, .png, .gif or .bmp (any case); symbolic links are never
// candidates, and neither is a category folder that is itself a link. The
// chosen file must also start like a JPEG, PNG, GIF or BMP, and goes out with
// the type its first bytes show; one that does not is passed over. The folder
// is read on every request, so pictures added or removed count from the next
// one.
import fs from 'fs';

const extensions = ['jpg', 'jpeg', 'png', 'gif', 'bmp'];

// Host B's sizes, in pixels, for each side.
const smallest_side = 16;
const largest_side = 4096;

function starts_with(head, bytes) {
    if (head.length < bytes.length) return false;
    for (let i = 0; i < bytes.length; i++) {
        if (head[i] != bytes[i]) return false;
    }
    return true;
}

// What a picture's first bytes say it is, or null.
function kind_of(head) {
    if (head.length >= 3 && head[0] == 0xff && head[1] == 0xd8 && head[2] == 0xff) return 'jpg';
    if (starts_with(head, [0x89, 0x50, 0x4e, 0x47, 0x0d, 0x0a, 0x1a, 0x0a])) return 'png';
    if (starts_with(head, [0x47, 0x49, 0x46, 0x38]) && (head[4] == 0x37 || head[4] == 0x39) &&
        head[5] == 0x61) {
        return 'gif';
    }
    if (starts_with(head, [0x42, 0x4d])) return 'bmp';
    return null;
}

// Up to `length` bytes from the start of the file; null if it cannot be read.
function read_head(path, length) {
    let fd;
    try {
        fd = fs.openSync(path, 'r');
        const buffer = Buffer.alloc(length);
        const count = fs.readSync(fd, buffer, 0, length, 0);
        return buffer.slice(0, count);
    } catch (e) {
        return null;
    } finally {
        if (fd !== undefined) fs.closeSync(fd);
    }
}

// Width and height from a picture's header, or null.
function size_of(head, kind) {
    if (kind == 'bmp' && head.length >= 26) {
        // BITMAPINFOHEADER: a negative height means rows from the top.
        return {width: Math.abs(head.readInt32LE(18)), height: Math.abs(head.readInt32LE(22))};
    }
    if (kind == 'png' && head.length >= 24) {
        return {width: head.readUInt32BE(16), height: head.readUInt32BE(20)};
    }
    if (kind == 'gif' && head.length >= 10) {
        return {width: head.readUInt16LE(6), height: head.readUInt16LE(8)};
    }
    if (kind == 'jpg') {
        // Walk the segments up to the frame header (SOF0 to SOF15, less
        // DHT, JPG and DAC).
        let at = 2;
        while (at + 9 <= head.length) {
            if (head[at] != 0xff) return null;
            const marker = head[at + 1];
            if (marker == 0xff) {
                at += 1;
                continue;
            }
            if (marker >= 0xc0 && marker <= 0xcf && marker != 0xc4 && marker != 0xc8 &&
                marker != 0xcc) {
                return {width: head.readUInt16BE(at + 7), height: head.readUInt16BE(at + 5)};
            }
            at += 2 + head.readUInt16BE(at + 2);
        }
    }
    return null;
}

// The names in a category folder that may be pictures of the given kinds, in
// random order. Whether each is a regular file (not a link, not a folder) is
// asked only as the callers come to it: is_file().
function candidates(root, category, kinds) {
    const folder = root + '/' + category;
    let names;
    try {
        if (!fs.lstatSync(folder).isDirectory()) return [];
        names = fs.readdirSync(folder);
    } catch (e) {
        return [];
    }
    const found = [];
    for (let n = 0; n < names.length; n++) {
        const name = names[n];
        if (name.startsWith('.')) continue;
        const dot = name.lastIndexOf('.');
        const extension = dot < 0 ? '' : name.slice(dot + 1).toLowerCase();
        if (!extensions.includes(extension)) continue;
        const kind = extension == 'jpeg' ? 'jpg' : extension;
        if (!kinds.includes(kind)) continue;
        found.push(folder + '/' + name);
    }
    // Fisher-Yates.
    for (let i = found.length - 1; i > 0; i--) {
        const j = Math.floor(Math.random() * (i + 1));
        const t = found[i];
        found[i] = found[j];
        found[j] = t;
    }
    return found;
}

// True for a regular file; false for links, folders and anything gone.
function is_file(path) {
    try {
        return fs.lstatSync(path).isFile();
    } catch (e) {
        return false;
    }
}

function pictures_root(r) {
    // The root of the location that runs this script: the server's `root`.
    return r.variables.document_root.replace(/\/+$/, '');
}

// Sends a random picture of the category as it is, or 404.
function send_picture(r, category) {
    const root = pictures_root(r);
    const paths = candidates(root, category, ['jpg', 'png', 'gif', 'bmp']);
    for (let n = 0; n < paths.length; n++) {
        const path = paths[n];
        if (!is_file(path)) continue;
        const head = read_head(path, 8);
        const kind = head && kind_of(head);
        if (!kind) continue;
        r.variables.picture_root = root;
        r.variables.picture_file = path;
        r.internalRedirect('/.picture/file.' + kind);
        return;
    }
    r.return(404);
}

// Host A: /api/<category>/img.php (the location's regex names the categories).
function host_a(r) {
    send_picture(r, r.variables.picture_category);
}

// Host C: /img/acg.php.
function host_c(r) {
    send_picture(r, 'erciyuan');
}

// Host B: /<width>/<height>/, a photo of `suiji/` scaled and cropped to that
// size. A photo of exactly that size is sent as it is, whatever its kind.
// Others are scaled by image_filter (libgd), which reads JPEG, PNG and GIF and
// never enlarges: a photo smaller than asked is taken only when no other
// fits, and then cropped to the asked proportions at the largest size it
// holds.
function host_b(r) {
    const width = Number(r.variables.picture_width);
    const height = Number(r.variables.picture_height);
    if (!(width >= smallest_side && width <= largest_side && height >= smallest_side &&
          height <= largest_side)) {
        r.return(404);
        return;
    }
    const root = pictures_root(r);
    let choice = null;
    const paths = candidates(root, 'suiji', ['jpg', 'png', 'gif', 'bmp']);
    for (let n = 0; n < paths.length; n++) {
        const path = paths[n];
        if (!is_file(path)) continue;
        // Exif data before a JPEG's frame header fits in 64 KiB.
        const head = read_head(path, 65536);
        const kind = head && kind_of(head);
        const size = kind && size_of(head, kind);
        if (!size || size.width == 0 || size.height == 0) continue;
        if (size.width == width && size.height == height) {
            choice = {path: path, kind: kind, scaled: false};
            break;
        }
        if (kind == 'bmp') continue;
        const found = {path: path, kind: kind, scaled: true, width: width, height: height};
        if (size.width >= width && size.height >= height) {
            choice = found;
            break;
        }
        const scale = Math.min(size.width / width, size.height / height);
        found.width = Math.max(1, Math.floor(width * scale));
        found.height = Math.max(1, Math.floor(height * scale));
        if (!choice || found.width > choice.width) choice = found;
    }
    if (!choice) {
        r.return(404);
        return;
    }
    r.variables.picture_root = root;
    r.variables.picture_file = choice.path;
    if (!choice.scaled) {
        r.internalRedirect('/.picture/file.' + choice.kind);
        return;
    }
    r.variables.picture_crop_width = String(choice.width);
    r.variables.picture_crop_height = String(choice.height);
    r.internalRedirect('/.picture/scaled.' + choice.kind);
}

export default {host_a, host_b, host_c};
