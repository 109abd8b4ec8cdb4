version=2
#
# The OpenSSH server lines of examples/linux-syslog.rb as one source:
# the rulebase the README turns into an exchange kit with `veldra triad`.

annotate=auth:+event.category="authentication"
annotate=fail:+event.outcome="failure" +event.severity="low"
annotate=ok:+event.outcome="success" +event.severity="informational"

prefix=%@timestamp:date-rfc3164% %host.hostname:word% %process.name:char-to:[%[%process.pid:number%]: 

rule=auth,fail:Failed %ssh.method:word% for invalid user %user.name:string-to: from % from %source.ip:ipv4% port %source.port:number% %network.protocol:word%
rule=auth,fail:Failed %ssh.method:word% for %user.name:string-to: from % from %source.ip:ipv4% port %source.port:number% %network.protocol:word%
rule=auth,ok:Accepted %ssh.method:word% for %user.name:string-to: from % from %source.ip:ipv4% port %source.port:number% %network.protocol:word%
rule=auth,fail:message repeated %ssh.repeated:number% times: [ Failed %ssh.method:word% for %user.name:string-to: from % from %source.ip:ipv4% port %source.port:number% %network.protocol:char-to:]%]
rule=auth,fail:Invalid user %user.name:string-to: from % from %source.ip:ipv4%
rule=auth,fail:input_userauth_request: invalid user %user.name:string-to: [preauth]% [preauth]
rule=auth,fail:Disconnecting: Too many authentication failures for %user.name:string-to: [preauth]% [preauth]
rule=auth:Received disconnect from %source.ip:ipv4%: %event.code:number%: %event.reason:string-to: [preauth]% [preauth]
rule=auth:Connection closed by %source.ip:ipv4% [preauth]
rule=auth,fail:reverse mapping checking getaddrinfo for %source.domain:word% [%source.ip:ipv4%] failed - POSSIBLE BREAK-IN ATTEMPT!
rule=net,fail:fatal: %error.message:string-to: [preauth]% [preauth]
rule=ids,fail:reverse mapping checking getaddrinfo for %source.domain:word% [%source.ip:ipv4%] failed - POSSIBLE BREAK-IN ATTEMPT!
rule=auth,fail:PAM service(%service.name:char-to:)%) ignoring max retries; %pam.retries:number% > %pam.max_retries:number%
rule=auth,fail,pamkv:PAM %pam.failures:number% more authentication failures; %.:name-value-list%
rule=auth,fail,pamkv:PAM %pam.failures:number% more authentication failure; %.:name-value-list%
