-- The pictures of each category folder, kept in the shared dictionary
-- wallpaper_index so that a request picks one in constant time, whatever the
-- size of the folder.
--
-- One worker (the first) looks at the category folders' change times every
-- `tick` seconds and reads a folder again when it changed: a picture added or
-- removed counts within three seconds. While nothing changes nothing else is
-- read, and a look allocates nothing. A file rewritten in place leaves its folder's time alone: the
-- request that chooses it sees it (its lstat against the entry) and mends
-- that entry (M.mend), or has the folder read again. Files are read once: a
-- file's verdict is kept until its inode, size or change time moves.
--
-- The dictionary holds, for the folder F (its path):
--   F               "<id> <gen> <count> <usual count> <usual fits 1/0>"
--   <id>|<gen>|<i>  "<kind> <width> <height> <stamp> <name>", i = 1..count:
--                   first the pictures that answer host B's usual size
--                   (M.usual_width x M.usual_height), then the others; each part sorted by size, BMP
--                   last, so that pictures of one size lie together
--   <id>|<gen>|sizes  one line "<width> <height> <bmp 0/1> <first i> <count>"
--                   per size
--   F|changed       set by a request that found a file changed in place
--   #memory         "<bytes in use> <most bytes in use>", for M.memory()
-- Every write is checked and never evicts another key (safe_set): a folder
-- whose new index does not fit keeps its old one, and says so in the log.
local bit = require "bit"
local ffi = require "ffi"
local lfs = require "lfs"
local header = require "picture_header"

local C = ffi.C
pcall(ffi.cdef, "char *strerror(int errnum);")

local M = {}

M.categories = {"yingshi", "suiji", "nvsheng", "fengjing", "erciyuan"}
-- Host B's usual size, the one the program asks: its pictures come first in
-- the index, so that choosing among them costs the same at any folder.
M.usual_width, M.usual_height = 1920, 1080
-- The largest photo host B can scale (scaler.conf's image_filter_buffer);
-- larger ones in suiji/ are left out.
M.largest_photo = 32 * 1024 * 1024

local extensions = {jpg = true, jpeg = true, png = true, gif = true, bmp = true}
-- Seconds between two looks at the folders' change times. Every wake-up of
-- the worker costs CPU even when nothing changed (a millisecond or more on
-- a shared virtual machine), so the looks are few: 24 a minute. A change
-- counts at the first look after it (a look after the second of the last
-- reading has passed): within 2.5 s plus the reading, inside the three
-- seconds promised.
local tick = 2.5
-- A folder whose files were found changed in place is read again at most this
-- often.
local changed_every = 2
-- A file left out that changed this recently may still be being written (a
-- slow copy, a program writing it in place): its folder is read again every
-- `changed_every` seconds until the file is whole or settled, as its folder's
-- time does not move while the file grows.
local settle_time = 60
-- Long steps give the worker's other requests a turn after this many files.
local files_per_turn = 500

local dict = ngx.shared.wallpaper_index

-- True for a name that may be a picture: no leading dot, a picture extension
-- (any case).
function M.candidate_name(name)
    -- A NUL (from %00 in a stable URL) would cut the path short in C.
    if name:sub(1, 1) == "." or name:find("%z") then return false end
    local extension = name:match("%.([^.]*)$")
    return extension ~= nil and extensions[extension:lower()] == true
end

-- A file's lstat, through the C library (statx: one system call, a buffer of
-- this worker's own, no table). lfs's symlinkattributes costs a readlink and
-- a table of 13 fields on every call, and every request makes one.
ffi.cdef [[
struct wallpaper_statx_time { int64_t tv_sec; uint32_t tv_nsec; int32_t reserved; };
struct wallpaper_statx {
    uint32_t stx_mask, stx_blksize;
    uint64_t stx_attributes;
    uint32_t stx_nlink, stx_uid, stx_gid;
    uint16_t stx_mode, spare0;
    uint64_t stx_ino, stx_size, stx_blocks, stx_attributes_mask;
    struct wallpaper_statx_time stx_atime, stx_btime, stx_ctime, stx_mtime;
    uint32_t stx_rdev_major, stx_rdev_minor, stx_dev_major, stx_dev_minor;
    uint64_t spare2[14];
};
]]
-- Declared by another module already: kept as it is.
pcall(ffi.cdef, "int statx(int dirfd, const char *path, int flags, unsigned int mask, " ..
    "struct wallpaper_statx *buffer);")
local at_cwd, at_no_follow = -100, 0x100
local wanted = 0x1 + 0x80 + 0x100 + 0x200 -- type, change time, inode, size
local file_type, regular_file = 0xF000, 0x8000
local ENOENT, ENOTDIR, ENOSYS = 2, 20, 38
local statx_buffer = ffi.new("struct wallpaper_statx")
-- Where statx is refused (an old kernel, a sandbox): lfs, as before.
local use_lfs = false
local told = {}

-- What tells one state of a file from another: a rewrite in place moves its
-- change time, a replacement its inode.
local function stamp(ino, size, change)
    return ino .. ":" .. size .. ":" .. change
end

-- The stamp, size and change time (whole seconds) of the file at `path` when
-- it is a regular file (a link is never followed); nil when it is anything
-- else or is gone (ENOENT,
-- ENOTDIR: a file deleted since the index was made). Other errors are
-- logged once per worker and kind.
function M.file_stamp(path)
    if not use_lfs then
        if C.statx(at_cwd, path, at_no_follow, wanted, statx_buffer) == 0 then
            local s = statx_buffer
            if bit.band(s.stx_mode, file_type) ~= regular_file then return nil end
            local size = tonumber(s.stx_size)
            local change = tonumber(s.stx_ctime.tv_sec)
            return stamp(tonumber(s.stx_ino), size, change), size, change
        end
        local errno = ffi.errno()
        if errno == ENOENT or errno == ENOTDIR then return nil end
        if errno ~= ENOSYS then
            if not told[errno] then
                told[errno] = true
                ngx.log(ngx.WARN, "wallpaper: cannot look at ", path, ": ",
                        ffi.string(C.strerror(errno)))
            end
            return nil
        end
        use_lfs = true
    end
    local a = lfs.symlinkattributes(path)
    if not a or a.mode ~= "file" then return nil end
    return stamp(a.ino, a.size, a.change), a.size, a.change
end

-- Host B's rule for an asked size: a photo of exactly that size (any kind) or
-- larger in both sides (not BMP, which libgd cannot read).
function M.fits(width, height, bmp, asked_width, asked_height)
    return (width == asked_width and height == asked_height) or
               (not bmp and width >= asked_width and height >= asked_height)
end

-- When no photo fits: the largest crop of the asked proportions a photo
-- holds (0 for a BMP or an unknown size).
function M.crop(width, height, bmp, asked_width, asked_height)
    if bmp or width <= 0 or height <= 0 then return 0, 0 end
    local scale = math.min(width / asked_width, height / asked_height)
    return math.max(1, math.floor(asked_width * scale)),
           math.max(1, math.floor(asked_height * scale))
end

local function pause() ngx.sleep(0.001) end

-- A merge sort that gives the worker's other requests a turn as it goes (a
-- folder may hold 100,000 names).
local function sort(list)
    local n = #list
    local from, to = list, {}
    local width, moved = 1, 0
    while width < n do
        local i = 1
        while i <= n do
            local middle, last = math.min(i + width, n + 1), math.min(i + 2 * width, n + 1)
            local a, b, k = i, middle, i
            while a < middle and b < last do
                if from[b] < from[a] then
                    to[k], b = from[b], b + 1
                else
                    to[k], a = from[a], a + 1
                end
                k = k + 1
            end
            while a < middle do to[k], a, k = from[a], a + 1, k + 1 end
            while b < last do to[k], b, k = from[b], b + 1, k + 1 end
            moved = moved + last - i
            if moved >= 20 * files_per_turn then
                moved = 0
                pause()
            end
            i = last
        end
        from, to = to, from
        width = width * 2
    end
    return from
end

-- Per folder, in the scanning worker: what was seen last.
local seen = {}

local function note_memory()
    local in_use = dict:capacity() - dict:free_space()
    local text = dict:get("#memory")
    local most = text and tonumber(text:match(" (%d+)$")) or 0
    dict:safe_set("#memory", in_use .. " " .. math.max(most, in_use))
end

local function next_id()
    local id = (tonumber(dict:get("#next id")) or 0) + 1
    local ok, err = dict:safe_set("#next id", id)
    if not ok then return nil, err end
    return id
end

local function publish(folder, records, sizes, usual_count, usual_fits)
    local head = dict:get(folder)
    local id, old_gen, old_count
    if head then id, old_gen, old_count = head:match("^(%d+) (%d+) (%d+)") end
    local err
    if not id then id, err = next_id() end
    local gen = (tonumber(old_gen) or 0) + 1
    local prefix = id and (id .. "|" .. gen .. "|")
    local ok = id ~= nil
    local written = 0
    if ok then
        for i, record in ipairs(records) do
            ok, err = dict:safe_set(prefix .. i, record)
            if not ok then break end
            written = i
            if i % files_per_turn == 0 then pause() end
        end
    end
    if ok then ok, err = dict:safe_set(prefix .. "sizes", table.concat(sizes, "\n")) end
    if ok then note_memory() end
    -- The head is an existing key of about the same length: replacing it
    -- fails only when the dictionary is full to the last page.
    if ok then
        ok, err = dict:safe_set(folder, table.concat({id, gen, #records, usual_count,
                                                      usual_fits and 1 or 0}, " "))
    end
    if not ok then
        ngx.log(ngx.ERR, "wallpaper: cannot index ", folder, " (", #records, " pictures): ", err,
                "; it keeps its last index; make lua_shared_dict wallpaper_index larger")
        if prefix then
            for i = 1, written do dict:delete(prefix .. i) end
            dict:delete(prefix .. "sizes")
        end
        return false
    end
    -- A request that read the old generation just before may still look up
    -- one of its entries; it tries again when it finds none.
    if old_gen then
        local old = id .. "|" .. old_gen .. "|"
        for i = 1, tonumber(old_count) do
            dict:delete(old .. i)
            if i % files_per_turn == 0 then pause() end
        end
        dict:delete(old .. "sizes")
    end
    note_memory()
    return true
end

-- Reads one category folder and publishes its pictures when they changed.
-- What it keeps between readings is one string per file (its verdict).
local function scan(folder, state, photos)
    local found, verdicts, n = {}, {}, 0
    local unsettled = false
    local attributes = lfs.symlinkattributes(folder)
    if attributes and attributes.mode == "directory" then
        local ok, iterator, dir = pcall(lfs.dir, folder)
        if ok then
            for name in iterator, dir do
                if M.candidate_name(name) then
                    local path = folder .. "/" .. name
                    -- Regular files only: never a link, a folder or a device.
                    local stamp, size, change = M.file_stamp(path)
                    if stamp then
                        -- "<stamp>\t<kind> <width> <height>", kind "-" when left out
                        local verdict = state.verdicts[name]
                        if not verdict or verdict:sub(1, #stamp + 1) ~= stamp .. "\t" then
                            if photos and size > M.largest_photo then
                                ngx.log(ngx.ERR, "wallpaper: ", path, " is left out: host B ",
                                        "scales photos of up to ", M.largest_photo, " bytes")
                                verdict = stamp .. "\t- 0 0"
                            else
                                local kind, width, height = header.read(path)
                                verdict = stamp .. "\t" .. (kind or "-") .. " " .. (width or 0) ..
                                              " " .. (height or 0)
                            end
                        end
                        verdicts[name] = verdict
                        local kind, width, height = verdict:match("\t(%a+) (%d+) (%d+)$")
                        if kind then
                            found[#found + 1] = {kind, tonumber(width), tonumber(height), stamp,
                                                 name}
                        elseif change >= ngx.time() - settle_time then
                            unsettled = true
                        end
                    end
                end
                n = n + 1
                if n % files_per_turn == 0 then pause() end
            end
        end
    end
    state.verdicts = verdicts
    state.unsettled = unsettled

    -- Which pictures answer host B's usual size: those that fit it, or else
    -- those that give the widest crop.
    local usual_fits, widest = false, 0
    for i, f in ipairs(found) do
        local bmp = f[1] == "bmp"
        if M.fits(f[2], f[3], bmp, M.usual_width, M.usual_height) then
            usual_fits = true
        else
            widest = math.max(widest, (M.crop(f[2], f[3], bmp, M.usual_width, M.usual_height)))
        end
        if i % files_per_turn == 0 then pause() end
    end
    -- Sorted as strings: the usual ones first, then BMP last, then by size.
    for i, f in ipairs(found) do
        local bmp = f[1] == "bmp"
        local usual
        if usual_fits then
            usual = M.fits(f[2], f[3], bmp, M.usual_width, M.usual_height)
        else
            usual = widest > 0 and M.crop(f[2], f[3], bmp, M.usual_width, M.usual_height) == widest
        end
        found[i] = string.format("%d %d %010d %010d %s %s %s", usual and 0 or 1, bmp and 1 or 0,
                                 f[2], f[3], f[1], f[4], f[5])
        if i % files_per_turn == 0 then pause() end
    end
    found = sort(found)

    local sizes, current, usual_count, signature = {}, nil, 0, 0
    for i, sortable in ipairs(found) do
        local usual, bmp, width, height, rest = sortable:match("^(%d) (%d) (%d+) (%d+) (.*)$")
        width, height = tonumber(width), tonumber(height)
        local kind, stamp, name = rest:match("^(%a+) (%S+) (.*)$")
        found[i] = kind .. " " .. width .. " " .. height .. " " .. stamp .. " " .. name
        if usual == "0" then usual_count = i end
        if not current or current.width ~= width or current.height ~= height or
            current.bmp ~= bmp then
            current = {width = width, height = height, bmp = bmp, first = i, count = 0}
            sizes[#sizes + 1] = current
        end
        current.count = current.count + 1
        signature = (signature * 33 + ngx.crc32_short(found[i])) % 4294967296
        if i % files_per_turn == 0 then pause() end
    end
    local lines = {}
    for i, size in ipairs(sizes) do
        lines[i] = size.width .. " " .. size.height .. " " .. size.bmp .. " " .. size.first ..
                       " " .. size.count
    end
    if signature ~= state.signature or #found ~= state.count or not dict:get(folder) then
        if publish(folder, found, lines, usual_count, usual_fits) then
            state.signature, state.count = signature, #found
        end
    end
    -- A large folder's reading leaves as much garbage as it keeps: collected
    -- now, a step at a time.
    if #found > files_per_turn then
        found, lines, sizes = nil, nil, nil
        repeat pause() until collectgarbage("step", 1024)
    end
end

-- What the worker looks at: one entry per category folder under each root,
-- with what was seen of the folder itself at its last look. Made once, so
-- that a look builds no string and no table.
local watched = {}

local function watch_folders(roots)
    for _, root in ipairs(roots) do
        for _, category in ipairs(M.categories) do
            local folder = root .. "/" .. category
            if not seen[folder] then
                local state = {folder = folder, photos = category == "suiji",
                               changed_key = folder .. "|changed", attributes = {},
                               verdicts = {}, changed_at = 0, read_at = 0}
                seen[folder] = state
                watched[#watched + 1] = state
            end
        end
    end
end

local function look()
    ngx.update_time()
    for _, state in ipairs(watched) do
        local now = ngx.now()
        local second = math.floor(now)
        -- Filled in place: no new table on each look.
        local a = lfs.symlinkattributes(state.folder, state.attributes)
        local mode, ino, modification = "missing", 0, 0
        if a then mode, ino, modification = a.mode, a.ino, a.modification end
        -- The folder's time has whole seconds: a change in the second of
        -- the last reading may not move it, so that second is read once
        -- more after it has passed. A time in the future moves with any
        -- change.
        local again = a and modification >= state.read_at and modification < second and
                          second > state.read_at
        local flagged = (dict:get(state.changed_key) or state.unsettled) and
                            now - state.changed_at >= changed_every
        if mode ~= state.mode or ino ~= state.ino or modification ~= state.modification or again or
            flagged then
            dict:delete(state.changed_key)
            if flagged then state.changed_at = now end
            state.mode, state.ino, state.modification = mode, ino, modification
            state.read_at = second
            scan(state.folder, state, state.photos)
            -- The next folder's time is that of its own reading: reading a
            -- large folder takes a while.
            ngx.update_time()
        end
    end
end

-- One timer for the worker's life, sleeping between looks: a new timer per
-- look would cost more than the look itself while nothing changes.
local function run(premature)
    if premature then return end
    while not ngx.worker.exiting() do
        local ok, err = pcall(look)
        if not ok then ngx.log(ngx.ERR, "wallpaper: reading the picture folders failed: ", err) end
        ngx.sleep(tick)
    end
end

-- From init_worker_by_lua: keeps the categories under each root indexed.
function M.watch(...)
    local roots = {}
    for i, root in ipairs({...}) do roots[i] = (root:gsub("/+$", "")) end
    -- Each worker draws its own random numbers.
    math.randomseed(ngx.now() * 1000 + ngx.worker.pid())
    if ngx.worker.id() ~= 0 then return end
    watch_folders(roots)
    local ok, err = ngx.timer.at(0, run)
    if not ok then ngx.log(ngx.ERR, "wallpaper: cannot start the folder check: ", err) end
end

-- Per worker: each folder's head as last read and parsed. The head is read
-- from the dictionary on every call (so that a new generation counts at
-- once) and parsed again only when its text changed.
local heads = {}

-- The folder's index: id, generation, number of pictures, how many of them
-- (the first) answer host B's usual size, whether they fit it (or are only
-- the widest crops), and the prefix of its entries' keys for M.entry; nil
-- when it is not indexed (yet).
function M.current(folder)
    local text = dict:get(folder)
    if not text then return nil end
    local head = heads[folder]
    if not head or head.text ~= text then
        local id, gen, count, usual_count, usual_fits =
            text:match("^(%d+) (%d+) (%d+) (%d+) (%d)$")
        if not id then return nil end
        head = {text = text, id = id, gen = gen, count = tonumber(count),
                usual_count = tonumber(usual_count), usual_fits = usual_fits == "1",
                prefix = id .. "|" .. gen .. "|"}
        heads[folder] = head
    end
    return head.id, head.gen, head.count, head.usual_count, head.usual_fits, head.prefix
end

-- Entry i of a generation (`prefix` from M.current): kind, width, height,
-- stamp, name; nil once replaced.
function M.entry(prefix, i)
    local record = dict:get(prefix .. i)
    if not record then return nil end
    local kind, width, height, stamp, name = record:match("^(%a+) (%d+) (%d+) (%S+) (.*)$")
    return kind, tonumber(width), tonumber(height), stamp, name
end

-- A request found entry i's file changed in place (its stamp and size now,
-- from M.file_stamp). Reads its header and returns its kind, width and
-- height now (nil when it is no picture any more, or too large for host B).
-- When it still belongs where it stands (same size, BMP or not as before),
-- its entry is mended; else the folder is read again.
function M.mend(folder, photos, id, gen, i, name, stamp, size, width, height, kind)
    local new_kind, new_width, new_height = header.read(folder .. "/" .. name)
    local usable = new_kind and not (photos and size > M.largest_photo)
    if not usable or new_width ~= width or new_height ~= height or
        (new_kind == "bmp") ~= (kind == "bmp") then
        dict:safe_set(folder .. "|changed", true)
        if not usable then return nil end
        return new_kind, new_width, new_height
    end
    local key = id .. "|" .. gen .. "|" .. i
    dict:safe_set(key, new_kind .. " " .. width .. " " .. height .. " " .. stamp .. " " .. name)
    -- Replaced meanwhile: the old generation's entries are deleted after its
    -- head moves on, so this one would be left behind.
    local _, now_gen = M.current(folder)
    if now_gen ~= gen then dict:delete(key) end
    return new_kind, width, height
end

-- The sizes of a generation, parsed once per worker and generation.
local sizes_cache = {}
function M.sizes(id, gen)
    local key = id .. "|" .. gen
    local cached = sizes_cache[id]
    if cached and cached.key == key then return cached.sizes end
    local text = dict:get(key .. "|sizes")
    if not text then return nil end
    local sizes = {}
    for width, height, bmp, first, count in text:gmatch("(%d+) (%d+) ([01]) (%d+) (%d+)") do
        sizes[#sizes + 1] = {width = tonumber(width), height = tonumber(height), bmp = bmp == "1",
                             first = tonumber(first), count = tonumber(count)}
    end
    sizes_cache[id] = {key = key, sizes = sizes}
    return sizes
end

-- The index's shared memory: bytes in use now, the most in use so far (while
-- a folder's index is replaced both are held), and the dictionary's size.
function M.memory()
    local text = dict:get("#memory") or "0 0"
    local in_use, most = text:match("^(%d+) (%d+)$")
    return tonumber(in_use), tonumber(most), dict:capacity()
end

return M
