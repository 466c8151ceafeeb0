# What the program says about itself: version details, installer, manifests.
set(WALLPAPER_PRODUCT_NAME "壁纸切换")
set(WALLPAPER_PRODUCT_NAME_EN "Wallpaper Switcher")
# One line about it, for the package managers.
set(WALLPAPER_DESCRIPTION "定时更换桌面壁纸")
set(WALLPAPER_DESCRIPTION_EN "Changes the desktop wallpaper at a chosen interval")
set(WALLPAPER_PUBLISHER "Vemrak")
set(WALLPAPER_COPYRIGHT "Copyright © 2026 Vemrak")
set(WALLPAPER_EXE_NAME "wallpaper-switcher.exe")
# Where to read about the program; public picture services see it in the User-Agent.
set(WALLPAPER_PROJECT_URL "https://github.com/vemrak/wallpaper-switcher")
