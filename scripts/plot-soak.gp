# Handle count and private bytes per soak cycle, the Windows build under Wine
# beside the native build, as one picture. scripts/bench.sh runs it:
#   gnuplot -e "windows='W'; native='N'; out='docs/soak.png'" scripts/plot-soak.gp
# Per line ('#' comments), the Windows file has "cycle handles threads
# private_bytes heap_bytes", the native one "cycle descriptors private_bytes".
set terminal pngcairo size 1000,720 font "sans,10"
set output out
set multiplot layout 2,1 title "Soak at interval 0: good pictures alternating with every fault"
set key below
set grid
set xlabel "cycle"
set ylabel "handles / descriptors"
set yrange [0:*]
plot windows using 1:2 with lines lw 2 title "Windows build under Wine: handles", \
     native using 1:2 with lines lw 2 title "native build: open descriptors"
set ylabel "MB"
set yrange [0:*]
plot windows using 1:($4/1048576) with lines lw 2 title "Windows build under Wine: private bytes", \
     windows using 1:($5/1048576) with lines lw 2 title "Windows build under Wine: heap bytes in use", \
     native using 1:($3/1048576) with lines lw 2 title "native build: resident anonymous memory"
unset multiplot
