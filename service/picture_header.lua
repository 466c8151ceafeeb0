-- What a picture file is, read from its first bytes: its kind (JPEG, PNG, GIF
-- or BMP) and its width and height.
local bit = require "bit"

local M = {}

-- A JPEG's frame header may follow any number of segments (Exif, XMP, ICC
-- profiles of several hundred KiB): they are stepped over, reading 9 bytes
-- at each, up to this many.
local max_segments = 1024

local function byte(s, i) return string.byte(s, i) or 0 end
local function u16be(s, i) return byte(s, i) * 256 + byte(s, i + 1) end
local function u32be(s, i) return u16be(s, i) * 65536 + u16be(s, i + 2) end
local function u16le(s, i) return byte(s, i) + byte(s, i + 1) * 256 end
local function i32le(s, i)
    return bit.tobit(byte(s, i) + byte(s, i + 1) * 0x100 + byte(s, i + 2) * 0x10000 +
        byte(s, i + 3) * 0x1000000)
end

-- "jpg", "png", "gif", "bmp" or nil, from a file's first bytes.
function M.kind_of(head)
    if #head >= 3 and head:sub(1, 3) == "\255\216\255" then return "jpg" end
    if head:sub(1, 8) == "\137PNG\r\n\26\n" then return "png" end
    if head:sub(1, 4) == "GIF8" and (head:sub(5, 6) == "7a" or head:sub(5, 6) == "9a") then
        return "gif"
    end
    if head:sub(1, 2) == "BM" then return "bmp" end
    return nil
end

-- Width and height from a JPEG's frame header (SOF0 to SOF15, less DHT, JPG
-- and DAC), walking the segments from the start of the open file.
local function jpeg_size(file)
    local at = 2
    for _ = 1, max_segments do
        if not file:seek("set", at) then return nil end
        local s = file:read(9)
        if not s or #s < 9 or byte(s, 1) ~= 0xff then return nil end
        local marker = byte(s, 2)
        if marker == 0xff then
            at = at + 1
        elseif marker >= 0xc0 and marker <= 0xcf and marker ~= 0xc4 and marker ~= 0xc8 and
            marker ~= 0xcc then
            return u16be(s, 8), u16be(s, 6)
        else
            at = at + 2 + u16be(s, 3)
        end
    end
    return nil
end

-- kind, width, height of the picture at `path`; nil if it is no picture, or
-- nil and the reason when it cannot be opened (a mode that forbids it, say).
-- Width and height are 0 when the header does not give them.
function M.read(path)
    local file, err = io.open(path, "rb")
    if not file then return nil, err end
    local head = file:read(32) or ""
    local kind = M.kind_of(head)
    local width, height = 0, 0
    if kind == "png" and #head >= 24 then
        width, height = u32be(head, 17), u32be(head, 21)
    elseif kind == "gif" and #head >= 10 then
        width, height = u16le(head, 7), u16le(head, 9)
    elseif kind == "bmp" and #head >= 26 then
        -- BITMAPINFOHEADER: a negative height means rows from the top.
        width, height = math.abs(i32le(head, 19)), math.abs(i32le(head, 23))
    elseif kind == "jpg" then
        local w, h = jpeg_size(file)
        width, height = w or 0, h or 0
    end
    file:close()
    return kind, width, height
end

return M
