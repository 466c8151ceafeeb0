-- Chooses the picture that answers a request, from the index kept by
-- picture_index.lua, then hands the request to one of the internal locations
-- in pictures.conf, which send the file itself (or, in the redirect mode,
-- answers 302 to the picture's stable URL, served under /p/ and /s/).
--
-- A choice reads two or three entries of the shared index and looks at up to
-- `tries` files with lstat, opening none itself: its cost does not grow with
-- the folder. A stable URL opens its one file to read the header.
local index = require "picture_index"
local header = require "picture_header"
local lfs = require "lfs"

local M = {}

-- Host B's sizes, in pixels, for each side.
local smallest_side = 16
local largest_side = 4096
-- Chosen entries whose file is gone or no longer a regular file (the index
-- lags by up to a second) are passed over, this many at most.
local tries = 4
-- Per worker: host B's answer for each asked size, for the current index.
local choices_kept = 256

local function root_of()
    return (ngx.var.document_root:gsub("/+$", ""))
end

-- The file's version for stable URLs and the scaling cache, or nil unless it
-- is a regular file.
local function version_of(path)
    local a = lfs.symlinkattributes(path)
    if not a or a.mode ~= "file" then return nil end
    return string.format("%x-%x-%x", a.ino, a.size, a.modification)
end

local function redirect_base()
    local base = ngx.var.picture_redirect
    if base == nil or base == "" then return nil end
    return (base:gsub("/+$", ""))
end

local function send_file(root, path, kind, cache)
    ngx.var.picture_root = root
    ngx.var.picture_file = path
    ngx.var.picture_cache = cache or ""
    return ngx.exec("/.picture/file." .. kind)
end

local function send_scaled(root, name, width, height, version, cache)
    ngx.var.picture_root = root
    ngx.var.picture_scale_uri =
        "/suiji/" .. ngx.escape_uri(name) .. "?width=" .. width .. "&height=" .. height
    ngx.var.picture_version = version
    ngx.var.picture_cache = cache or ""
    return ngx.exec("/.picture/scaled")
end

local function is_file(path)
    return lfs.symlinkattributes(path, "mode") == "file"
end

-- Picks a random entry of the folder's index with `pick(gen)` (an index i),
-- passing over entries whose file went; returns kind, width, height, name,
-- or nil.
local unindexed_told = {}

local function choose(folder, pick)
    for _ = 1, tries do
        local gen, count = index.current(folder)
        if not gen and not unindexed_told[folder] then
            unindexed_told[folder] = true
            ngx.log(ngx.WARN, "wallpaper: ", folder, " has no index (yet): is its root, as ",
                    "written in `root`, given to picture_index.watch()?")
        end
        if not gen or count == 0 then return nil end
        local i = pick(gen, count)
        if not i then return nil end
        local kind, width, height, name = index.entry(folder, gen, i)
        if kind and is_file(folder .. "/" .. name) then return kind, width, height, name end
    end
    return nil
end

local function uniform(_, count) return math.random(count) end

-- Hosts A and C: a random picture of the category as it is, or 404.
function M.category(category)
    local root = root_of()
    local folder = root .. "/" .. category
    local kind, _, _, name = choose(folder, uniform)
    if not kind then return ngx.exit(404) end
    local base = redirect_base()
    if base then
        local version = version_of(folder .. "/" .. name) or "0"
        return ngx.redirect(base .. "/p/" .. category .. "/" .. ngx.escape_uri(name) .. "?v=" ..
                                version, 302)
    end
    return send_file(root, folder .. "/" .. name, kind)
end

-- Host B's rule for one asked size, over the index's sizes (not its photos):
-- a photo of exactly that size (any kind) or larger in both sides (not BMP,
-- which libgd cannot read), uniformly; if there is none, the photos that
-- give the widest crop of the asked proportions.
-- Returns the list of {size, crop width, crop height, scaled} and their total.
local function fitting(sizes, width, height)
    local found, total = {}, 0
    for _, s in ipairs(sizes) do
        local exact = s.width == width and s.height == height
        if exact or (not s.bmp and s.width >= width and s.height >= height) then
            found[#found + 1] = {size = s, width = width, height = height, scaled = not exact}
            total = total + s.count
        end
    end
    if total > 0 then return found, total end
    local best = 0
    for _, s in ipairs(sizes) do
        if not s.bmp and s.width > 0 and s.height > 0 then
            local scale = math.min(s.width / width, s.height / height)
            local crop_width = math.max(1, math.floor(width * scale))
            local crop_height = math.max(1, math.floor(height * scale))
            if crop_width > best then
                best, found, total = crop_width, {}, 0
            end
            if crop_width == best then
                found[#found + 1] = {size = s, width = crop_width, height = crop_height,
                                     scaled = true}
                total = total + s.count
            end
        end
    end
    return found, total
end

local kept, kept_count = {}, 0
local function fitting_kept(folder, gen, width, height)
    local key = folder .. "|" .. gen .. "|" .. width .. "x" .. height
    local answer = kept[key]
    if answer then return answer end
    local sizes = index.sizes(folder, gen)
    if not sizes then return nil end
    local found, total = fitting(sizes, width, height)
    answer = {found = found, total = total}
    if kept_count >= choices_kept then kept, kept_count = {}, 0 end
    kept[key], kept_count = answer, kept_count + 1
    return answer
end

-- Host B: /<width>/<height>/, a photo of suiji/ scaled and cropped to that
-- size. A photo of exactly that size is sent as it is; others are scaled by
-- image_filter (libgd: JPEG, PNG, GIF; it never enlarges) behind a cache,
-- once per photo and size.
function M.scaled(width, height)
    width, height = tonumber(width), tonumber(height)
    if not (width >= smallest_side and width <= largest_side and height >= smallest_side and
        height <= largest_side) then
        return ngx.exit(404)
    end
    local root = root_of()
    local folder = root .. "/suiji"
    local chosen
    local kind, _, _, name = choose(folder, function(gen)
        local answer = fitting_kept(folder, gen, width, height)
        if not answer or answer.total == 0 then return nil end
        local at = math.random(answer.total)
        for _, f in ipairs(answer.found) do
            if at <= f.size.count then
                chosen = f
                return f.size.first + at - 1
            end
            at = at - f.size.count
        end
    end)
    if not kind then return ngx.exit(404) end
    local base = redirect_base()
    local version = (base or chosen.scaled) and version_of(folder .. "/" .. name) or "0"
    if not chosen.scaled then
        if base then
            return ngx.redirect(base .. "/p/suiji/" .. ngx.escape_uri(name) .. "?v=" .. version,
                                302)
        end
        return send_file(root, folder .. "/" .. name, kind)
    end
    if base then
        return ngx.redirect(base .. "/s/" .. chosen.width .. "/" .. chosen.height .. "/" ..
                                ngx.escape_uri(name) .. "?v=" .. version, 302)
    end
    return send_scaled(root, name, chosen.width, chosen.height, version)
end

local stable = "stable"

-- The redirect mode's stable URL of a picture: /p/<category>/<name>. Only
-- what a choice could answer is sent, with a long max-age; the query (the
-- version the choice named) only keeps caches apart.
function M.stable_picture()
    local category, name = ngx.var.uri:match("^/p/([^/]+)/([^/]+)$")
    if not redirect_base() or not index.candidate_name(name) then return ngx.exit(404) end
    local root = root_of()
    local path = root .. "/" .. category .. "/" .. name
    local folder = lfs.symlinkattributes(root .. "/" .. category)
    if not folder or folder.mode ~= "directory" or not version_of(path) then
        return ngx.exit(404)
    end
    local kind = header.read(path)
    if not kind then return ngx.exit(404) end
    return send_file(root, path, kind, stable)
end

-- The redirect mode's stable URL of a scaled photo: /s/<width>/<height>/<name>.
function M.stable_scaled()
    local width, height, name = ngx.var.uri:match("^/s/(%d+)/(%d+)/([^/]+)$")
    width, height = tonumber(width), tonumber(height)
    if not redirect_base() or not index.candidate_name(name) or width < 1 or height < 1 or
        width > largest_side or height > largest_side then
        return ngx.exit(404)
    end
    local root = root_of()
    local path = root .. "/suiji/" .. name
    local folder = lfs.symlinkattributes(root .. "/suiji")
    local version = folder and folder.mode == "directory" and version_of(path)
    if not version then return ngx.exit(404) end
    local kind, photo_width, photo_height = header.read(path)
    if not kind or kind == "bmp" or width > photo_width or height > photo_height then
        return ngx.exit(404)
    end
    return send_scaled(root, name, width, height, version, stable)
end

return M
