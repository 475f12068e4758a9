# nginx_conf DIR WWW PORT: prints a one-worker nginx configuration that serves
# the folder WWW on 127.0.0.1:PORT with keep-alive, its state under DIR.
# Sourced by the benchmark scripts that compare against nginx.
nginx_conf() {
  cat <<CONF
worker_processes 1;
daemon off;
pid $1/nginx.pid;
error_log $1/error.log warn;
events { worker_connections 1024; }
http {
  access_log off;
  keepalive_requests 100000000;
  keepalive_timeout 60s;
  client_body_temp_path $1/body;
  proxy_temp_path $1/proxy;
  fastcgi_temp_path $1/fastcgi;
  uwsgi_temp_path $1/uwsgi;
  scgi_temp_path $1/scgi;
  default_type application/json;
  server { listen 127.0.0.1:$3; root $2; location / { } }
}
CONF
}
