-- The pictures of each category folder, kept in the shared dictionary
-- wallpaper_index so that a request picks one in constant time, whatever the
-- size of the folder.
--
-- One worker at a time writes the index: the one holding the lock "#writer"
-- (taken with dict:add, with an expiry it renews while it lives), so that
-- during a reload the old and the new worker never both publish. It looks at
-- the category folders every `tick` seconds and reads a folder again when
-- its type, inode, modification time or change time (in nanoseconds, by
-- statx) moved: a picture added or removed counts within three seconds.
-- A file system whose clock hides a change (whole or even seconds, a server
-- whose clock is behind) is caught by a second reading soon after a change
-- and by a slow safety reading of every folder (`safety_every`). Files that
-- could not be opened are tried again every `recheck_every` seconds. A file
-- rewritten in place leaves its folder's times alone: the request that
-- chooses it sees it (its lstat against the entry) and mends that entry
-- (M.mend), or has the folder read again. Files are read once: a file's
-- verdict is kept until its version moves.
--
-- A file's version is its size and its modification time in nanoseconds:
-- what `cp -a` and `rsync -a` keep, so that origins serving copies of one
-- folder give every picture the same version, and what a change of mode or
-- owner leaves alone. Never the inode or the change time.
--
-- The dictionary holds, for the folder F (its path):
--   F               "<id> <gen> <count> <usual count> <usual fits 1/0>"
--   <id>|<gen>|<i>  "<usual 0/1> <bmp 0/1> <width> <height> <kind> <version> <name>"
--                   (width and height in 10 digits), i = 1..count: sorted as
--                   strings, first the pictures that answer host B's usual
--                   size (M.usual_width x M.usual_height), then the others;
--                   each part by size, BMP last, so that pictures of one size
--                   lie together
--   <id>|<gen>|sizes  one line "<width> <height> <bmp 0/1> <first i> <count>"
--                   per size
--   F|changed       set by a request that found a file changed in place
--   #watched|F      F is a watched folder (not indexed yet while F is missing)
--   #writer         the pid of the worker that writes the index, expiring
--   #memory         "<bytes in use> <most bytes in use>", for M.memory()
--   #readings       how many times a folder was read, for M.readings()
-- Every write is checked and never evicts another key (safe_set): a folder
-- whose new index does not fit keeps its old one, says so in the log, and is
-- tried again later.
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
-- The most pixels of a photo host B scales (6000x4000): decoding one takes
-- 4 bytes a pixel and about a second of a core (docs/performance.md), which
-- the scaler's rate and memory limit follow. Larger ones in suiji/ are left
-- out.
M.largest_pixels = 24000000
-- A file changed less than this many seconds ago (its change time) may still
-- be being written: it is never marked for keeping.
M.settling = 2

local extensions = {jpg = true, jpeg = true, png = true, gif = true, bmp = true}
-- Seconds between two looks at the folders. Every wake-up of the worker
-- costs CPU even when nothing changed (a millisecond or more on a shared
-- virtual machine), so the looks are few: 24 a minute. A change counts at the
-- first look after it: within 2.5 s plus the reading, inside the three
-- seconds promised.
local tick = 2.5
-- A folder whose files were found changed in place is read again at most this
-- often.
local changed_every = 2
-- Files that could not be opened are tried again this often.
local recheck_every = 5
-- A file left out that changed this recently may still be being written in
-- place (a slow copy, a program filling an empty file), which moves nothing
-- of its folder's: such files are looked at again every `changed_every`
-- seconds until they become pictures or settle.
local growing_for = 60
-- Every folder is read again at least this often, whatever its times say.
local safety_every = 600
-- A folder changed this close to its reading (or later) is read once more
-- after that time: a change in the same tick of the file system's clock
-- leaves its times as they were. Whole seconds on FAT are two.
local fine_clock, coarse_clock = 0.05, 2.1
-- A long step gives the worker's other requests a turn after this long.
local turn_seconds = 0.002
-- The writer's lock lasts this long unless renewed.
local lock_seconds = 30
-- A folder whose index did not fit is tried again after this long, doubled
-- at each failure up to the most.
local retry_first, retry_most = 5, 300

local dict = ngx.shared.wallpaper_index

-- A file name or path as it may stand in the log: no control characters (a
-- name may hold a newline).
function M.printable(text)
    return (text:gsub("%c", function(c) return string.format("\\x%02x", c:byte()) end))
end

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
-- type, modification time, change time, inode, size
local wanted = 0x1 + 0x40 + 0x80 + 0x100 + 0x200
local file_type, regular_file, directory = 0xF000, 0x8000, 0x4000
local ENOENT, ENOTDIR, ENOSYS = 2, 20, 38
local statx_buffer = ffi.new("struct wallpaper_statx")
local folder_buffer = ffi.new("struct wallpaper_statx")
-- Where statx is refused (an old kernel, a sandbox): lfs, with whole seconds.
local use_lfs = false
local told = {}

local function statx_failed(path)
    local errno = ffi.errno()
    if errno == ENOENT or errno == ENOTDIR then return end
    if errno == ENOSYS then
        use_lfs = true
        return
    end
    if not told[errno] then
        told[errno] = true
        ngx.log(ngx.WARN, "wallpaper: cannot look at ", M.printable(path), ": ",
                ffi.string(C.strerror(errno)))
    end
end

-- The version, size and change time (seconds, with their fraction) of the
-- file at `path` when it is a regular file (a link is never followed); nil
-- when it is anything else or is gone (ENOENT, ENOTDIR: a file deleted since
-- the index was made). Other errors are logged once per worker and kind.
function M.file_stamp(path)
    if not use_lfs then
        if C.statx(at_cwd, path, at_no_follow, wanted, statx_buffer) == 0 then
            local s = statx_buffer
            if bit.band(s.stx_mode, file_type) ~= regular_file then return nil end
            local size = tonumber(s.stx_size)
            return size .. "-" .. tonumber(s.stx_mtime.tv_sec) .. "-" .. s.stx_mtime.tv_nsec,
                   size, tonumber(s.stx_ctime.tv_sec) + s.stx_ctime.tv_nsec * 1e-9
        end
        statx_failed(path)
        if not use_lfs then return nil end
    end
    local a = lfs.symlinkattributes(path)
    if not a or a.mode ~= "file" then return nil end
    return a.size .. "-" .. a.modification .. "-0", a.size, a.change
end

-- True when a file of this change time may still be being written.
function M.young(change)
    return change == nil or change > ngx.now() - M.settling
end

-- What tells one state of a folder from another: its type, inode and both
-- times to the nanosecond, in `into` (a table of the watcher's own). False
-- when the times have no fraction (a coarse clock).
local function folder_state(path, into)
    if not use_lfs then
        if C.statx(at_cwd, path, at_no_follow, wanted, folder_buffer) == 0 then
            local s = folder_buffer
            into.mode = bit.band(s.stx_mode, file_type) == directory and "directory" or "other"
            into.ino = tonumber(s.stx_ino)
            into.size = tonumber(s.stx_size)
            into.mtime, into.mtime_ns = tonumber(s.stx_mtime.tv_sec), s.stx_mtime.tv_nsec
            into.ctime, into.ctime_ns = tonumber(s.stx_ctime.tv_sec), s.stx_ctime.tv_nsec
            return into
        end
        statx_failed(path)
        if not use_lfs then
            into.mode, into.ino, into.size = "missing", 0, 0
            into.mtime, into.mtime_ns, into.ctime, into.ctime_ns = 0, 0, 0, 0
            return into
        end
    end
    local a = lfs.symlinkattributes(path)
    into.mode, into.ino, into.size = a and a.mode or "missing", a and a.ino or 0, a and a.size or 0
    into.mtime, into.ctime = a and a.modification or 0, a and a.change or 0
    into.mtime_ns, into.ctime_ns = 0, 0
    return into
end

-- Host B's rule for an asked size: a photo of exactly that size (any kind) or
-- larger in both sides (not BMP, which libgd cannot read).
function M.fits(width, height, bmp, asked_width, asked_height)
    return (width == asked_width and height == asked_height) or
               (not bmp and width >= asked_width and height >= asked_height)
end

-- When no photo fits: the largest crop of the asked proportions a photo
-- holds (0 for a BMP or an unknown size). One side is always the photo's
-- own (whole numbers: no rounding moves it), the other rounded down.
function M.crop(width, height, bmp, asked_width, asked_height)
    if bmp or width <= 0 or height <= 0 then return 0, 0 end
    if width * asked_height <= height * asked_width then
        return width, math.max(1, math.floor(asked_height * width / asked_width))
    end
    return math.max(1, math.floor(asked_width * height / asked_height)), height
end

-- Whether /s/<width>/<height>/ of a photo is a size a choice can give: one
-- that fits inside it (host B's sides), or a crop (one side the photo's own).
function M.scalable_to(photo_width, photo_height, width, height)
    if width < 1 or height < 1 or width > photo_width or height > photo_height or
        width > 4096 or height > 4096 then
        return false
    end
    local fits = width >= 16 and width <= 4096 and height >= 16 and height <= 4096
    return fits or width == photo_width or height == photo_height
end

-- The writer's lock, renewed at most once a second while it works.
local pid = tostring(ngx.worker.pid())
local renewed_at = 0
local function renew_lock(now)
    if now - renewed_at < 1 then return end
    renewed_at = now
    -- Held by this worker: only it writes the key, so the read and the write
    -- cannot interleave with another's.
    if dict:get("#writer") == pid then
        local ok, err = dict:safe_set("#writer", pid, lock_seconds)
        if not ok then ngx.log(ngx.ERR, "wallpaper: cannot renew the index's lock: ", err) end
    end
end

-- Gives the worker's other requests a turn once a long step has run for
-- `turn_seconds`; called for each file, it reads the clock every 32 calls.
local calls, turn_started = 0, 0
local function turn()
    calls = calls + 1
    if calls % 32 ~= 0 then return end
    ngx.update_time()
    local now = ngx.now()
    if now - turn_started < turn_seconds then return end
    renew_lock(now)
    ngx.sleep(0.001)
    ngx.update_time()
    turn_started = ngx.now()
end

-- A merge sort that gives the worker's other requests a turn as it goes (a
-- folder may hold 100,000 names).
local function sort(list)
    local n = #list
    local from, to = list, {}
    local width = 1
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
                turn()
            end
            while a < middle do to[k], a, k = from[a], a + 1, k + 1 end
            while b < last do to[k], b, k = from[b], b + 1, k + 1 end
            i = last
        end
        from, to = to, from
        width = width * 2
    end
    return from
end

-- Logs a failed write to the dictionary, once a minute per kind.
local write_told = {}
local function write_failed(what, err)
    local now = ngx.now()
    if (write_told[what] or -60) > now - 60 then return end
    write_told[what] = now
    ngx.log(ngx.ERR, "wallpaper: cannot write ", what, " to lua_shared_dict wallpaper_index: ",
            err, "; make it larger in http.conf")
end

-- Per folder, in the writing worker: what was seen last.
local seen = {}

local function note_memory()
    local in_use = dict:capacity() - dict:free_space()
    local text = dict:get("#memory")
    local most = text and tonumber(text:match(" (%d+)$")) or 0
    local ok, err = dict:safe_set("#memory", in_use .. " " .. math.max(most, in_use))
    if not ok then write_failed("the memory figure", err) end
end

local function publish(folder, records, sizes, usual_count, usual_fits)
    local head = dict:get(folder)
    local id, old_gen, old_count
    if head then id, old_gen, old_count = head:match("^(%d+) (%d+) (%d+)") end
    local err
    if not id then id, err = dict:incr("#next id", 1, 0) end
    local gen = (tonumber(old_gen) or 0) + 1
    local prefix = id and (id .. "|" .. gen .. "|")
    local ok = id ~= nil
    local written = 0
    if ok then
        for i, record in ipairs(records) do
            ok, err = dict:safe_set(prefix .. i, record)
            if not ok then break end
            written = i
            turn()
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
        if prefix then
            for i = 1, written do dict:delete(prefix .. i) end
            dict:delete(prefix .. "sizes")
        end
        return false, err
    end
    -- A request that read the old generation just before may still look up
    -- one of its entries; it tries again when it finds none.
    if old_gen then
        local old = id .. "|" .. old_gen .. "|"
        for i = 1, tonumber(old_count) do
            dict:delete(old .. i)
            turn()
        end
        dict:delete(old .. "sizes")
    end
    note_memory()
    return true
end

-- The verdict on one file: "<version>\t<kind> <width> <height>", kind "-"
-- when it is left out (logged once, when the verdict is made) and "?" when it
-- could not be opened (tried again, logged once per version).
local function judge(path, version, size, photos, old)
    if photos and size > M.largest_photo then
        ngx.log(ngx.WARN, "wallpaper: ", M.printable(path), " is left out: host B scales ",
                "photos of up to ", M.largest_photo, " bytes")
        return version .. "\t- 0 0"
    end
    local kind, width, height = header.read(path)
    if not kind and type(width) == "string" then
        if old ~= version .. "\t? 0 0" then
            ngx.log(ngx.WARN, "wallpaper: ", M.printable(path), " is left out until it can be ",
                    "opened (tried every ", recheck_every, " s): ", M.printable(width))
        end
        return version .. "\t? 0 0"
    end
    if not kind then
        ngx.log(ngx.WARN, "wallpaper: ", M.printable(path), " is left out: it is no JPEG, ",
                "PNG, GIF or BMP")
        return version .. "\t- 0 0"
    end
    if photos and kind ~= "bmp" and width * height > M.largest_pixels then
        ngx.log(ngx.WARN, "wallpaper: ", M.printable(path), " is left out: host B scales ",
                "photos of up to ", M.largest_pixels, " pixels, it has ", width, "x", height)
        return version .. "\t- 0 0"
    end
    return version .. "\t" .. kind .. " " .. width .. " " .. height
end

-- Reads one category folder and publishes its pictures when they changed.
-- What it keeps between readings is one string per file (its verdict).
-- False and the reason when its index did not fit.
local function scan(folder, state, photos)
    local found, verdicts, unreadable, growing = {}, {}, {}, {}
    local usual_fits, widest = false, 0
    -- A file left out while it was changed in the last seconds may be one
    -- still being written: its folder is read again once it has settled.
    local young_left_out = false
    local attributes = lfs.symlinkattributes(folder)
    if attributes and attributes.mode == "directory" then
        local ok, iterator, dir = pcall(lfs.dir, folder)
        if ok then
            for name in iterator, dir do
                if M.candidate_name(name) then
                    local path = folder .. "/" .. name
                    -- Regular files only: never a link, a folder or a device.
                    local version, size, change = M.file_stamp(path)
                    if version then
                        local verdict = state.verdicts[name]
                        if not verdict or verdict:sub(1, #version + 1) ~= version .. "\t" or
                            verdict:sub(#version + 2, #version + 2) == "?" then
                            verdict = judge(path, version, size, photos, verdict)
                        end
                        verdicts[name] = verdict
                        local kind, width, height = verdict:match("\t(%a+) (%d+) (%d+)$")
                        if kind then
                            -- Which pictures answer host B's usual size: those
                            -- that fit it, or else those of the widest crop.
                            width, height = tonumber(width), tonumber(height)
                            local bmp = kind == "bmp"
                            if M.fits(width, height, bmp, M.usual_width, M.usual_height) then
                                usual_fits = true
                            else
                                widest = math.max(widest, (M.crop(width, height, bmp,
                                                                  M.usual_width, M.usual_height)))
                            end
                            found[#found + 1] = name
                        elseif verdict:find("\t?", 1, true) then
                            unreadable[#unreadable + 1] = name
                        else
                            if M.young(change) then young_left_out = true end
                            if change and change > ngx.now() - growing_for then
                                growing[#growing + 1] = name
                            end
                        end
                    end
                end
                turn()
            end
        end
    end
    state.verdicts, state.unreadable, state.young_left_out = verdicts, unreadable, young_left_out
    state.growing = growing

    -- Each name becomes its entry, which sorts as a string: the usual ones
    -- first, then BMP last, then by size (no table per picture: a folder may
    -- hold 100,000).
    for i, name in ipairs(found) do
        local version, kind, width, height = verdicts[name]:match("^(%S+)\t(%a+) (%d+) (%d+)$")
        width, height = tonumber(width), tonumber(height)
        local bmp = kind == "bmp"
        local usual
        if usual_fits then
            usual = M.fits(width, height, bmp, M.usual_width, M.usual_height)
        else
            usual = widest > 0 and
                        M.crop(width, height, bmp, M.usual_width, M.usual_height) == widest
        end
        found[i] = string.format("%d %d %010d %010d %s %s %s", usual and 0 or 1, bmp and 1 or 0,
                                 width, height, kind, version, name)
        turn()
    end
    found = sort(found)

    local lines, usual_count, signature = {}, 0, 0
    local width, height, bmp, first = -1, -1, -1, 0
    for i, entry in ipairs(found) do
        local now_width, now_height = tonumber(entry:sub(5, 14)), tonumber(entry:sub(16, 25))
        local now_bmp = entry:byte(3) - 48
        if entry:byte(1) == 48 then usual_count = i end
        if now_width ~= width or now_height ~= height or now_bmp ~= bmp then
            if i > 1 then
                lines[#lines + 1] = width .. " " .. height .. " " .. bmp .. " " .. first .. " " ..
                                        (i - first)
            end
            width, height, bmp, first = now_width, now_height, now_bmp, i
        end
        signature = (signature * 33 + ngx.crc32_short(entry)) % 4294967296
        turn()
    end
    if #found > 0 then
        lines[#lines + 1] = width .. " " .. height .. " " .. bmp .. " " .. first .. " " ..
                                (#found + 1 - first)
    end
    local published, err = true, nil
    if signature ~= state.signature or #found ~= state.count or not dict:get(folder) then
        published, err = publish(folder, found, lines, usual_count, usual_fits)
        if published then state.signature, state.count = signature, #found end
    end
    -- A large folder's reading leaves as much garbage as it keeps: collected
    -- now, a step at a time.
    local count = #found
    if count > 500 then
        found, lines = nil, nil
        repeat ngx.sleep(0.001) until collectgarbage("step", 64)
    end
    return published, err, count
end

-- What the worker looks at: one entry per category folder under each root,
-- with what was seen of the folder itself at its last look.
local watched = {}

local function watch_folders(roots)
    for _, root in ipairs(roots) do
        for _, category in ipairs(M.categories) do
            local folder = root .. "/" .. category
            if not seen[folder] then
                local state = {folder = folder, photos = category == "suiji",
                               changed_key = folder .. "|changed", now = {}, verdicts = {},
                               unreadable = {}, changed_at = 0, read_at = 0, checked_at = 0}
                seen[folder] = state
                watched[#watched + 1] = state
            end
        end
    end
    -- The first readings go smallest folder first (a folder's size grows
    -- with its names), so that a folder of a few pictures is not kept
    -- waiting behind one of 100,000.
    for _, state in ipairs(watched) do folder_state(state.folder, state.now) end
    table.sort(watched, function(a, b) return a.now.size < b.now.size end)
end

local function differs(a, b)
    return a.mode ~= b.mode or a.ino ~= b.ino or a.mtime ~= b.mtime or a.mtime_ns ~= b.mtime_ns or
               a.ctime ~= b.ctime or a.ctime_ns ~= b.ctime_ns
end

-- Whether `holds(name)` for one of `state[list_key]`: up to
-- `rechecks_per_look` of them each time, in turn (where the last look ended,
-- kept in `state[next_key]`), so that a folder of many costs no more.
local rechecks_per_look = 100
local function any_in_turn(state, list_key, next_key, holds)
    local list = state[list_key]
    for _ = 1, math.min(#list, rechecks_per_look) do
        local at = (state[next_key] or 0) % #list + 1
        state[next_key] = at
        if holds(list[at]) then return true end
        turn()
    end
    return false
end

-- Whether an unreadable file of the folder can be opened now.
local function any_readable(state)
    return any_in_turn(state, "unreadable", "recheck_next", function(name)
        local file = io.open(state.folder .. "/" .. name, "rb")
        if file then file:close() end
        return file ~= nil
    end)
end

-- Whether a recently changed file that was left out has changed since.
local function any_grown(state)
    return any_in_turn(state, "growing", "growing_next", function(name)
        local version = M.file_stamp(state.folder .. "/" .. name)
        local verdict = state.verdicts[name]
        return version ~= nil and (not verdict or verdict:sub(1, #version + 1) ~= version .. "\t")
    end)
end

local function read_folder(state, now, again)
    local before = state.now
    -- What the reading starts from: a change after it moves these again.
    state.last = {mode = before.mode, ino = before.ino, mtime = before.mtime,
                  mtime_ns = before.mtime_ns, ctime = before.ctime, ctime_ns = before.ctime_ns}
    state.read_at, state.checked_at = now, now
    local counted, count_err = dict:incr("#readings", 1, 0)
    if not counted then write_failed("the count of readings", count_err) end
    local published, err, count = scan(state.folder, state, state.photos)
    if published then
        state.retry_in, state.retry_at = nil, nil
    else
        state.retry_in = math.min((state.retry_in or retry_first / 2) * 2, retry_most)
        state.retry_at = now + state.retry_in
        ngx.log(ngx.ERR, "wallpaper: cannot index ", M.printable(state.folder), " (", count,
                " pictures): ", err, "; it keeps its last index (with none, it answers 503) ",
                "and is tried again in ", state.retry_in, " s. Make lua_shared_dict ",
                "wallpaper_index larger in http.conf; a reload with a new size starts from an ",
                "empty index, and every folder answers 503 until it is read again")
    end
    -- A change in the same tick of the file system's clock as this reading
    -- leaves the folder's times as they were: such a folder is read once
    -- more when that tick is surely over.
    -- A second reading for the clock is never followed by a third for the
    -- same change.
    local clock = (before.mtime_ns == 0 and before.ctime_ns == 0) and coarse_clock or fine_clock
    local latest = math.max(before.mtime + before.mtime_ns * 1e-9,
                            before.ctime + before.ctime_ns * 1e-9)
    state.again_at = nil
    if state.young_left_out then
        state.again_at = now + M.settling
    elseif not again and latest > now - clock then
        state.again_at = now + clock
    end
end

local function look()
    ngx.update_time()
    for _, state in ipairs(watched) do
        local now = ngx.now()
        local a = folder_state(state.folder, state.now)
        local flagged = dict:get(state.changed_key) and now - state.changed_at >= changed_every
        local again = state.again_at and now >= state.again_at
        local retry = state.retry_at and now >= state.retry_at
        local recheck = #state.unreadable > 0 and now - state.checked_at >= recheck_every
        if recheck then
            state.checked_at = now
            recheck = any_readable(state)
        end
        local grown = state.growing and #state.growing > 0 and
                          now - (state.growing_at or 0) >= changed_every
        if grown then
            state.growing_at = now
            grown = any_grown(state)
        end
        if not state.last or differs(a, state.last) or flagged or again or retry or recheck or
            grown or
            now - state.read_at >= safety_every then
            if flagged then
                dict:delete(state.changed_key)
                state.changed_at = now
            end
            read_folder(state, now, again)
            -- The next folder's time is that of its own reading: reading a
            -- large folder takes a while.
            ngx.update_time()
        end
    end
end

-- The writer's lock: true while this worker holds it (taken when free or
-- expired, renewed while held).
local function hold_lock()
    local holder = dict:get("#writer")
    if holder == pid then
        renewed_at = 0
        renew_lock(ngx.now())
        return true
    end
    if holder then return false end
    local ok, err = dict:add("#writer", pid, lock_seconds)
    if not ok and err ~= "exists" then
        ngx.log(ngx.ERR, "wallpaper: cannot take the index's lock: ", err)
    end
    return ok
end

-- One timer for the worker's life, sleeping between looks: a new timer per
-- look would cost more than the look itself while nothing changes.
local function run(premature)
    if premature then return end
    while not ngx.worker.exiting() do
        if hold_lock() then
            local ok, err = pcall(look)
            if not ok then
                ngx.log(ngx.ERR, "wallpaper: reading the picture folders failed: ", err)
            end
        end
        ngx.sleep(tick)
    end
    -- Handed over at once to the worker that follows (a reload).
    if dict:get("#writer") == pid then dict:delete("#writer") end
end

-- From init_worker_by_lua: keeps the categories under each root indexed.
function M.watch(...)
    local roots = {}
    for i, root in ipairs({...}) do roots[i] = (root:gsub("/+$", "")) end
    -- Each worker draws its own random numbers.
    math.randomseed(ngx.now() * 1000 + ngx.worker.pid())
    -- A folder of these is answered 503, not 404, until it is first indexed.
    for _, root in ipairs(roots) do
        for _, category in ipairs(M.categories) do
            local ok, err = dict:safe_set("#watched|" .. root .. "/" .. category, true)
            if not ok then write_failed("the watched folders", err) end
        end
    end
    if ngx.worker.id() ~= 0 then return end
    watch_folders(roots)
    local ok, err = ngx.timer.at(0, run)
    if not ok then ngx.log(ngx.ERR, "wallpaper: cannot start the folder check: ", err) end
end

-- True when `folder` is watched but has no index yet (the first reading after
-- a start, or a dictionary too small for it).
function M.indexing(folder)
    return dict:get("#watched|" .. folder) ~= nil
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
    local width, height, kind, stamp, name = record:match("^%d %d (%d+) (%d+) (%a+) (%S+) (.*)$")
    return kind, tonumber(width), tonumber(height), stamp, name
end

-- A request found entry i's file changed in place (its version and size now,
-- from M.file_stamp). Reads its header and returns its kind, width and
-- height now (nil when it is no picture any more, or too large for host B).
-- When it still belongs where it stands (same size, BMP or not as before),
-- its entry is mended; else the folder is read again.
function M.mend(folder, photos, id, gen, i, name, stamp, size, width, height, kind)
    local new_kind, new_width, new_height = header.read(folder .. "/" .. name)
    local usable = new_kind and not (photos and (size > M.largest_photo or
        (new_kind ~= "bmp" and new_width * new_height > M.largest_pixels)))
    if not usable or new_width ~= width or new_height ~= height or
        (new_kind == "bmp") ~= (kind == "bmp") then
        local ok, err = dict:safe_set(folder .. "|changed", true)
        if not ok then write_failed("a folder's change", err) end
        if not usable then return nil end
        return new_kind, new_width, new_height
    end
    local key = id .. "|" .. gen .. "|" .. i
    -- Its place (usual, BMP, size: the first 26 characters) stays.
    local record = dict:get(key)
    if not record then return new_kind, width, height end
    local ok, err = dict:safe_set(key, record:sub(1, 26) .. new_kind .. " " .. stamp .. " " .. name)
    if not ok then write_failed("a mended entry", err) end
    -- Replaced meanwhile: the old generation's entries are deleted after its
    -- head moves on, so this one would be left behind.
    local _, now_gen = M.current(folder)
    if now_gen ~= gen then dict:delete(key) end
    return new_kind, width, height
end

-- The sizes of a generation, parsed once per worker and generation into
-- flat lists (width, height, bmp, first, count; n of each): a table per size
-- would take 250 bytes each, 25 MB at 100,000 sizes. The parsing gives the
-- worker's other requests a turn as it goes; false while another request of
-- this worker is parsing them.
local sizes_cache, parsing = {}, {}
function M.sizes(id, gen)
    local key = id .. "|" .. gen
    local cached = sizes_cache[id]
    if cached and cached.key == key then return cached.sizes end
    if parsing[id] == key then return false end
    local text = dict:get(key .. "|sizes")
    if not text then return nil end
    parsing[id] = key
    local sizes = {n = 0, width = {}, height = {}, bmp = {}, first = {}, count = {}}
    local n = 0
    for width, height, bmp, first, count in text:gmatch("(%d+) (%d+) ([01]) (%d+) (%d+)") do
        n = n + 1
        sizes.width[n], sizes.height[n], sizes.bmp[n] = tonumber(width), tonumber(height),
                                                         bmp == "1"
        sizes.first[n], sizes.count[n] = tonumber(first), tonumber(count)
        if n % 2000 == 0 then ngx.sleep(0) end
    end
    sizes.n = n
    parsing[id] = nil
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

-- How many times the writer has read a folder since the dictionary was made
-- (what a change costs, for the benchmarks).
function M.readings()
    return tonumber(dict:get("#readings")) or 0
end

return M
