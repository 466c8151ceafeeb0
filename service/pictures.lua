-- Chooses the picture that answers a request, from the index kept by
-- picture_index.lua, then hands the request to one of the internal locations
-- in pictures.conf, which send the file itself (or, in the redirect mode,
-- answers 302 to the picture's stable URL, served under /p/ and /s/).
--
-- A choice reads two or three entries of the shared index and looks at up to
-- `tries` files with lstat, opening none itself unless it finds one changed
-- in place: its cost does not grow with the folder, nor, for host B's usual
-- size, with the sizes of its photos. A stable URL opens its one file to read
-- the header.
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
-- Per worker: host B's answer for each asked size other than the usual one,
-- for the current index, up to this many answers and this many sizes in
-- them all.
local answers_kept = 256
local sizes_kept = 100000
-- Per worker: asked sizes not yet kept are worked out at most this many a
-- second; more answer 503 at once.
local new_sizes_per_second = 10

-- Per worker: each server's root (its document_root without the trailing
-- slashes) and its category folders, made once rather than on each request.
local places, places_kept = {}, 0
local function place()
    local document_root = ngx.var.document_root
    local found = places[document_root]
    if not found then
        -- A root made of variables would give a new one on each request.
        if places_kept >= 64 then places, places_kept = {}, 0 end
        found = {root = (document_root:gsub("/+$", "")), folders = {}}
        places[document_root], places_kept = found, places_kept + 1
    end
    return found
end

local function folder_of(at, category)
    local folder = at.folders[category]
    if not folder then
        folder = at.root .. "/" .. category
        at.folders[category] = folder
    end
    return folder
end

-- A name as it stands in a stable URL: every byte but the unreserved ones
-- of RFC 3986 percent-encoded, in capitals. A client or CDN that normalises
-- a URL leaves this form as it is, so it is the one form answered.
local function escape_name(name)
    return (name:gsub("[^%w%-%._~]", function(c) return string.format("%%%02X", c:byte()) end))
end

-- Only GET and HEAD: nothing else reaches a file or the scaler.
local function method_refused()
    local method = ngx.req.get_method()
    if method == "GET" or method == "HEAD" then return false end
    ngx.header["Allow"] = "GET, HEAD"
    ngx.exit(405)
    return true
end

local function redirect_base()
    local base = ngx.var.picture_redirect
    if base == nil or base == "" then return nil end
    return (base:gsub("/+$", ""))
end

local file_uri = {}
for _, kind in ipairs({"jpg", "png", "gif", "bmp"}) do file_uri[kind] = "/.picture/file." .. kind end

local function send_file(root, path, kind, cache)
    ngx.var.picture_root = root
    ngx.var.picture_file = path
    -- Unset, it reads as "" (nothing else sets it).
    if cache then ngx.var.picture_cache = cache end
    return ngx.exec(file_uri[kind])
end

local function send_scaled(root, name, width, height, version, cache, young)
    ngx.var.picture_root = root
    -- A photo that may still be being written is scaled and never kept.
    if young then ngx.var.picture_young = "1" end
    ngx.var.picture_scale_uri =
        "/suiji/" .. escape_name(name) .. "?width=" .. width .. "&height=" .. height
    ngx.var.picture_version = version
    ngx.var.picture_cache = cache or ""
    return ngx.exec("/.picture/scaled")
end

local function busy()
    ngx.header["Retry-After"] = "1"
    return ngx.exit(503)
end

-- Picks a random entry of the folder's index with
-- `pick(id, gen, count, usual_count, usual_fits)` (an index i, or nil, or
-- false when too busy), passing over entries whose file went. A file
-- rewritten in place is taken as it is now if `accept(kind, width, height)`
-- (when given) allows it. Returns kind, width, height, name, the file's
-- version, its path and its change time; nil when there is none, false when
-- too busy or not indexed yet.
local unindexed_told = {}

local function choose(folder, photos, pick, accept)
    for _ = 1, tries do
        local id, gen, count, usual_count, usual_fits, prefix = index.current(folder)
        if not id then
            -- Being read for the first time (after a start, or a reload with
            -- a new dictionary): not a 404 that a cache might keep.
            if index.indexing(folder) then return false end
            if not unindexed_told[folder] then
                unindexed_told[folder] = true
                ngx.log(ngx.WARN, "wallpaper: ", index.printable(folder), " has no index: is ",
                        "its root, as written in `root`, given to picture_index.watch()?")
            end
            return nil
        end
        if count == 0 then return nil end
        local i = pick(id, gen, count, usual_count, usual_fits)
        if not i then return i end
        local kind, width, height, stamp, name = index.entry(prefix, i)
        if kind then
            local path = folder .. "/" .. name
            local now, size, change = index.file_stamp(path)
            if now then
                if now ~= stamp then
                    kind, width, height = index.mend(folder, photos, id, gen, i, name, now, size,
                                                     width, height, kind)
                    if kind and accept and not accept(kind, width, height) then kind = nil end
                end
                if kind then return kind, width, height, name, now, path, change end
            end
        end
    end
    return nil
end

local function uniform(_, _, count) return math.random(count) end

-- Hosts A and C: a random picture of the category as it is, or 404.
function M.category(category)
    if method_refused() then return end
    local at = place()
    local kind, _, _, name, version, path = choose(folder_of(at, category), false, uniform)
    if kind == false then return busy() end
    if not kind then return ngx.exit(404) end
    local base = redirect_base()
    if base then
        return ngx.redirect(base .. "/p/" .. category .. "/" .. escape_name(name) .. "?v=" ..
                                version, 302)
    end
    return send_file(at.root, path, kind)
end

-- Host B's photos for an asked size other than the usual one, worked out over
-- the index's sizes (not its photos) and kept: {ends, firsts, fits}, where
-- the k-th fitting size holds the entries firsts[k] onwards and the
-- fitting photos up to it number ends[k]; fits is false when none fits and
-- these give the widest crop.
local function answer_for(sizes, width, height)
    local ends, firsts, total, fits = {}, {}, 0, true
    local widths, heights, bmps, counts, starts = sizes.width, sizes.height, sizes.bmp,
                                                  sizes.count, sizes.first
    for k = 1, sizes.n do
        if index.fits(widths[k], heights[k], bmps[k], width, height) then
            total = total + counts[k]
            ends[#ends + 1], firsts[#firsts + 1] = total, starts[k]
        end
        if k % 5000 == 0 then ngx.sleep(0) end
    end
    if total == 0 then
        fits = false
        local best = 0
        for k = 1, sizes.n do
            local crop_width = index.crop(widths[k], heights[k], bmps[k], width, height)
            if crop_width > 0 and crop_width > best then
                best, ends, firsts, total = crop_width, {}, {}, 0
            end
            if crop_width > 0 and crop_width == best then
                total = total + counts[k]
                ends[#ends + 1], firsts[#firsts + 1] = total, starts[k]
            end
            if k % 5000 == 0 then ngx.sleep(0) end
        end
    end
    return {ends = ends, firsts = firsts, fits = fits}
end

local kept, kept_answers, kept_sizes = {}, 0, 0
local new_sizes_second, new_sizes = 0, 0

-- The kept answer for an asked size; nil when the index is gone, false when
-- too many new sizes were asked this second.
local function kept_answer(id, gen, width, height)
    local key = id .. "|" .. gen .. "|" .. width .. "x" .. height
    local answer = kept[key]
    if answer then return answer end
    local second = math.floor(ngx.now())
    if second ~= new_sizes_second then new_sizes_second, new_sizes = second, 0 end
    if new_sizes >= new_sizes_per_second then return false end
    new_sizes = new_sizes + 1
    local sizes = index.sizes(id, gen)
    if not sizes then return sizes end
    answer = answer_for(sizes, width, height)
    if kept_answers >= answers_kept or kept_sizes + #answer.ends > sizes_kept then
        kept, kept_answers, kept_sizes = {}, 0, 0
    end
    kept[key], kept_answers, kept_sizes = answer, kept_answers + 1, kept_sizes + #answer.ends
    return answer
end

-- Host B: /<width>/<height>/, a photo of suiji/ scaled and cropped to that
-- size. A photo of exactly that size is sent as it is; others are scaled by
-- image_filter (libgd: JPEG, PNG, GIF; it never enlarges) behind a cache,
-- once per photo and size. The usual size picks among the first entries of
-- the index, other sizes through an answer kept per size.
function M.scaled(width, height)
    if method_refused() then return end
    width, height = tonumber(width), tonumber(height)
    if not (width >= smallest_side and width <= largest_side and height >= smallest_side and
        height <= largest_side) then
        return ngx.exit(404)
    end
    local at = place()
    local root = at.root
    local usual = width == index.usual_width and height == index.usual_height
    local fits
    local kind, photo_width, photo_height, name, version, path, change =
        choose(folder_of(at, "suiji"), true, function(id, gen, _, usual_count, usual_fits)
            if usual then
                fits = usual_fits
                return usual_count > 0 and math.random(usual_count) or nil
            end
            local answer = kept_answer(id, gen, width, height)
            if not answer then return answer end
            local ends = answer.ends
            if #ends == 0 then return nil end
            fits = answer.fits
            local at = math.random(ends[#ends])
            local low, high = 1, #ends
            while low < high do
                local middle = math.floor((low + high) / 2)
                if ends[middle] < at then low = middle + 1 else high = middle end
            end
            return answer.firsts[low] + at - (ends[low - 1] or 0) - 1
        end, function(kind, photo_width, photo_height)
            local bmp = kind == "bmp"
            if fits then return index.fits(photo_width, photo_height, bmp, width, height) end
            return index.crop(photo_width, photo_height, bmp, width, height) > 0
        end)
    if kind == false then return busy() end
    if not kind then return ngx.exit(404) end
    local base = redirect_base()
    if photo_width == width and photo_height == height then
        if base then
            return ngx.redirect(base .. "/p/suiji/" .. escape_name(name) .. "?v=" .. version, 302)
        end
        return send_file(root, path, kind)
    end
    if not fits then
        width, height = index.crop(photo_width, photo_height, false, width, height)
    end
    if base then
        return ngx.redirect(base .. "/s/" .. width .. "/" .. height .. "/" ..
                                escape_name(name) .. "?v=" .. version, 302)
    end
    return send_scaled(root, name, width, height, version, nil, index.young(change))
end

local stable = "stable"

-- A stable URL asked in any form but its one canonical path and query
-- (another percent-encoding, "//", "." or "..", leading zeros, an old or
-- made-up version, which would pass a CDN's cache to the origin): 302 to
-- the canonical one. True when it was sent.
local function redirected_to_canonical(path, version)
    local asked = ngx.var.request_uri
    if asked == path .. "?v=" .. version then return false end
    ngx.redirect(redirect_base() .. path .. "?v=" .. version, 302)
    return true
end

-- What a stable URL may send of suiji/: no photo that host B leaves out.
local function too_large(category, size, kind, width, height)
    if category ~= "suiji" then return false end
    return size > index.largest_photo or
               (kind ~= "bmp" and width * height > index.largest_pixels)
end

-- The picture a stable URL names, if a choice could answer it: its path,
-- version, size, change time, kind, width and height.
local function stable_file(root, category, name)
    if not redirect_base() or not index.candidate_name(name) then return nil end
    local path = root .. "/" .. category .. "/" .. name
    local folder = lfs.symlinkattributes(root .. "/" .. category)
    if not folder or folder.mode ~= "directory" then return nil end
    local version, size, change = index.file_stamp(path)
    if not version then return nil end
    local kind, width, height = header.read(path)
    if not kind or too_large(category, size, kind, width, height) then return nil end
    return path, version, change, kind, width, height
end

-- The redirect mode's stable URL of a picture: /p/<category>/<name>?v=<version>.
-- Only what a choice could answer is sent, with a long max-age, and only
-- under the file's current version. A file changed in the last seconds may
-- still be being written: it is sent, but never marked for keeping.
function M.stable_picture()
    if method_refused() then return end
    local category, name = ngx.var.uri:match("^/p/([^/]+)/([^/]+)$")
    local root = place().root
    local path, version, change, kind = stable_file(root, category, name)
    if not path then return ngx.exit(404) end
    if redirected_to_canonical("/p/" .. category .. "/" .. escape_name(name), version) then
        return
    end
    return send_file(root, path, kind, not index.young(change) and stable or nil)
end

-- The redirect mode's stable URL of a scaled photo:
-- /s/<width>/<height>/<name>?v=<version>, for the sizes a choice can give.
function M.stable_scaled()
    if method_refused() then return end
    local width, height, name = ngx.var.uri:match("^/s/(%d+)/(%d+)/([^/]+)$")
    width, height = tonumber(width), tonumber(height)
    local root = place().root
    local path, version, change, kind, photo_width, photo_height =
        stable_file(root, "suiji", name)
    if not path or kind == "bmp" or
        not index.scalable_to(photo_width, photo_height, width, height) then
        return ngx.exit(404)
    end
    if redirected_to_canonical("/s/" .. width .. "/" .. height .. "/" .. escape_name(name),
                               version) then
        return
    end
    local young = index.young(change)
    return send_scaled(root, name, width, height, version, not young and stable or nil, young)
end

return M
