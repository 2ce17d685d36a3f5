# size.gp: check time against policy size, from the size.dat that report.py
# writes (one data block per count of ranges per rule).
#   gnuplot -e "data='size.dat'; out='check-vs-size.svg'" bench/size.gp
set terminal svg size 800,500 dynamic font "sans,12"
set output out
set title "Permission check, random queries, recording off"
set xlabel "sender types in the class"
set ylabel "ns per check (median)"
set logscale x 2
set format x "2^{%L}"
set logscale y 2
set key top left
set grid
ranges = "1 4 16 64 256"
plot for [i=0:4] data index i using 1:3 with linespoints lw 2 lc i+1 \
         title sprintf("tavril, %s ranges per rule", word(ranges, i+1)), \
     for [i=0:4] data index i using 1:4 with lines dt 2 lc i+1 \
         title sprintf("baseline, %s", word(ranges, i+1))
