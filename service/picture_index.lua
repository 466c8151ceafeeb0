-- The pictures of each category folder, kept in the shared dictionary
-- wallpaper_index so that a request picks one in constant time, whatever the
-- size of the folder.
--
-- One worker (the first) looks at the category folders' change times every
-- `tick` seconds and reads a folder again when it changed; every
-- `full_rescan` seconds it reads them all again, for files rewritten in place
-- (which leaves the folder's time alone). A picture added or removed is thus
-- counted within one second. Files are read once: a file's verdict is kept
-- until its inode, size or time changes.
--
-- The dictionary holds, for the folder F:
--   F               "<generation> <count>"
--   F|<gen>|<i>     "<kind> <width> <height> <name>", i = 1..count, sorted by
--                   size (BMP last) so that photos of one size lie together
--   F|<gen>|sizes   one line "<width> <height> <bmp 0/1> <first i> <count>"
--                   per size
local lfs = require "lfs"
local header = require "picture_header"

local M = {}

M.categories = {"yingshi", "suiji", "nvsheng", "fengjing", "erciyuan"}
local extensions = {jpg = true, jpeg = true, png = true, gif = true, bmp = true}
local tick = 0.2
local full_rescan = 30
-- The scan gives the worker's other requests a turn after this many files.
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

-- Per folder, in the scanning worker: what was seen last.
local seen = {}

local function publish(folder, records, sizes)
    local previous = dict:get(folder)
    local old_gen, old_count = 0, 0
    if previous then old_gen, old_count = previous:match("^(%d+) (%d+)$") end
    old_gen, old_count = tonumber(old_gen), tonumber(old_count)
    local gen = old_gen + 1
    for i, record in ipairs(records) do
        local ok, err = dict:safe_set(folder .. "|" .. gen .. "|" .. i, record)
        if not ok then
            ngx.log(ngx.ERR, "wallpaper: cannot index ", folder, " (", #records,
                " pictures): ", err, "; make lua_shared_dict wallpaper_index larger")
            for j = 1, i - 1 do dict:delete(folder .. "|" .. gen .. "|" .. j) end
            return false
        end
        if i % files_per_turn == 0 then ngx.sleep(0.001) end
    end
    dict:safe_set(folder .. "|" .. gen .. "|sizes", table.concat(sizes, "\n"))
    dict:set(folder, gen .. " " .. #records)
    -- A request that read the old generation just before may still look up
    -- one of its entries; it tries again when it finds none.
    for i = 1, old_count do
        dict:delete(folder .. "|" .. old_gen .. "|" .. i)
        if i % files_per_turn == 0 then ngx.sleep(0.001) end
    end
    dict:delete(folder .. "|" .. old_gen .. "|sizes")
    return true
end

-- Reads one category folder and publishes its pictures when they changed.
-- What it keeps between readings is one string per file (its verdict), so
-- that 100,000 pictures cost this worker about 35 MB.
local function scan(folder, state)
    local found = {}
    local verdicts = {}
    local attributes = lfs.symlinkattributes(folder)
    if attributes and attributes.mode == "directory" then
        local ok, iterator, dir = pcall(lfs.dir, folder)
        if ok then
            local n = 0
            for name in iterator, dir do
                if M.candidate_name(name) then
                    local path = folder .. "/" .. name
                    local a = lfs.symlinkattributes(path)
                    -- Regular files only: never a link, a folder or a device.
                    if a and a.mode == "file" then
                        -- "<inode>:<size>:<time>\t<kind> <width> <height>"
                        local stamp = a.ino .. ":" .. a.size .. ":" .. a.modification .. "\t"
                        local verdict = state.verdicts[name]
                        if not verdict or verdict:sub(1, #stamp) ~= stamp then
                            local kind, width, height = header.read(path)
                            verdict = stamp .. (kind or "-") .. " " .. (width or 0) .. " " ..
                                          (height or 0)
                        end
                        verdicts[name] = verdict
                        local kind, width, height = verdict:match("\t(%a+) (%d+) (%d+)$")
                        if kind then
                            -- Sorted as strings: BMP last, then by width and height.
                            found[#found + 1] = string.format("%d %010d %010d %s %s",
                                kind == "bmp" and 1 or 0, width, height, kind, name)
                        end
                    end
                end
                n = n + 1
                if n % files_per_turn == 0 then ngx.sleep(0.001) end
            end
        end
    end
    state.verdicts = verdicts
    table.sort(found)
    local sizes = {}
    local current
    for i, sortable in ipairs(found) do
        local bmp, width, height, kind, name = sortable:match("^(%d) (%d+) (%d+) (%a+) (.*)$")
        width, height = tonumber(width), tonumber(height)
        found[i] = kind .. " " .. width .. " " .. height .. " " .. name
        if not current or current.width ~= width or current.height ~= height or
            current.bmp ~= bmp then
            current = {width = width, height = height, bmp = bmp, first = i, count = 0}
            sizes[#sizes + 1] = current
        end
        current.count = current.count + 1
    end
    local lines = {}
    for i, size in ipairs(sizes) do
        lines[i] = size.width .. " " .. size.height .. " " .. size.bmp .. " " .. size.first ..
                       " " .. size.count
    end
    local signature = ngx.crc32_long(table.concat(found, "\n"))
    if signature ~= state.signature or #found ~= state.count or not dict:get(folder) then
        if publish(folder, found, lines) then
            state.signature, state.count = signature, #found
        end
    end
    -- A large folder's reading leaves as much garbage as it keeps.
    if #found > files_per_turn then collectgarbage() end
end

local function look(roots, last_full)
    local now = ngx.now()
    local full = now - last_full >= full_rescan
    for _, root in ipairs(roots) do
        for _, category in ipairs(M.categories) do
            local folder = root .. "/" .. category
            local state = seen[folder]
            if not state then
                state = {verdicts = {}}
                seen[folder] = state
            end
            local a = lfs.symlinkattributes(folder)
            local stamp = a and (a.mode .. ":" .. a.ino .. ":" .. a.modification) or "missing"
            -- The folder's time has whole seconds: a change in the second of
            -- the last reading may not move it, so that second is read again.
            if full or stamp ~= state.stamp or (a and a.modification >= state.read_at) then
                state.stamp = stamp
                state.read_at = math.floor(now)
                scan(folder, state)
            end
        end
    end
    return full and now or last_full
end

local function run(premature, roots, last_full)
    if premature then return end
    local ok, result = pcall(look, roots, last_full)
    if not ok then
        ngx.log(ngx.ERR, "wallpaper: reading the picture folders failed: ", result)
        result = last_full
    end
    local ok2, err = ngx.timer.at(tick, run, roots, result)
    if not ok2 then ngx.log(ngx.ERR, "wallpaper: cannot schedule the folder check: ", err) end
end

-- From init_worker_by_lua: keeps the categories under each root indexed.
function M.watch(...)
    local roots = {}
    for i, root in ipairs({...}) do roots[i] = (root:gsub("/+$", "")) end
    -- Each worker draws its own random numbers.
    math.randomseed(ngx.now() * 1000 + ngx.worker.pid())
    if ngx.worker.id() ~= 0 then return end
    local ok, err = ngx.timer.at(0, run, roots, 0)
    if not ok then ngx.log(ngx.ERR, "wallpaper: cannot start the folder check: ", err) end
end

-- The folder's generation and number of pictures; nil when it is not indexed
-- (yet).
function M.current(folder)
    local head = dict:get(folder)
    if not head then return nil end
    local gen, count = head:match("^(%d+) (%d+)$")
    return gen, tonumber(count)
end

-- Entry i of a generation: kind, width, height, name; nil once replaced.
function M.entry(folder, gen, i)
    local record = dict:get(folder .. "|" .. gen .. "|" .. i)
    if not record then return nil end
    local kind, width, height, name = record:match("^(%a+) (%d+) (%d+) (.*)$")
    return kind, tonumber(width), tonumber(height), name
end

-- The sizes of a generation, parsed once per worker and generation.
local sizes_cache = {}
function M.sizes(folder, gen)
    local key = folder .. "|" .. gen
    local cached = sizes_cache[folder]
    if cached and cached.key == key then return cached.sizes end
    local text = dict:get(folder .. "|" .. gen .. "|sizes")
    if not text then return nil end
    local sizes = {}
    for width, height, bmp, first, count in text:gmatch("(%d+) (%d+) ([01]) (%d+) (%d+)") do
        sizes[#sizes + 1] = {width = tonumber(width), height = tonumber(height), bmp = bmp == "1",
                             first = tonumber(first), count = tonumber(count)}
    end
    sizes_cache[folder] = {key = key, sizes = sizes}
    return sizes
end

return M
