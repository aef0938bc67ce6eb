set terminal pngcairo size 1400,1000 font ',10'
set output 'rates.png'
set datafile missing '?'
set logscale xy
set key top left
set grid
set xlabel 'requests in flight (C)'
set ylabel 'requests per second (median)'
set multiplot layout 2,2 title "Requests per second against concurrency, each client (same server, same run)"
set title "W1 put, 1 KiB"
plot 'rates-1KiB-put.dat' using 1:2 with linespoints title "plug-in via host interface", 'rates-1KiB-put.dat' using 1:3 with linespoints title "plug-in's S3 client layer", 'rates-1KiB-put.dat' using 1:4 with linespoints title "curl --parallel", 'rates-1KiB-put.dat' using 1:5 with linespoints title "rclone", 'rates-1KiB-put.dat' using 1:6 with linespoints title "aws CLI"
set title "W3 single-key get, 1 KiB"
plot 'rates-1KiB-get.dat' using 1:2 with linespoints title "plug-in via host interface", 'rates-1KiB-get.dat' using 1:3 with linespoints title "plug-in's S3 client layer", 'rates-1KiB-get.dat' using 1:4 with linespoints title "curl --parallel", 'rates-1KiB-get.dat' using 1:5 with linespoints title "rclone", 'rates-1KiB-get.dat' using 1:6 with linespoints title "aws CLI"
set title "W1 put, 1 MiB"
plot 'rates-1MiB-put.dat' using 1:2 with linespoints title "plug-in via host interface", 'rates-1MiB-put.dat' using 1:3 with linespoints title "plug-in's S3 client layer", 'rates-1MiB-put.dat' using 1:4 with linespoints title "curl --parallel", 'rates-1MiB-put.dat' using 1:5 with linespoints title "rclone", 'rates-1MiB-put.dat' using 1:6 with linespoints title "aws CLI"
set title "W3 single-key get, 1 MiB"
plot 'rates-1MiB-get.dat' using 1:2 with linespoints title "plug-in via host interface", 'rates-1MiB-get.dat' using 1:3 with linespoints title "plug-in's S3 client layer", 'rates-1MiB-get.dat' using 1:4 with linespoints title "curl --parallel", 'rates-1MiB-get.dat' using 1:5 with linespoints title "rclone", 'rates-1MiB-get.dat' using 1:6 with linespoints title "aws CLI"
unset multiplot
