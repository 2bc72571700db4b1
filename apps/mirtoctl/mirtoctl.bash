# bash completion for mirtoctl: subcommands, options and their values, command codes (from
# `mirtoctl codes`, so they are the tables' own), serial devices and files.
_mirtoctl() {
  local cur prev words cword
  if declare -F _init_completion >/dev/null; then
    _init_completion || return
  else
    cur="${COMP_WORDS[COMP_CWORD]}"
    prev="${COMP_WORDS[COMP_CWORD-1]}"
    words=("${COMP_WORDS[@]}")
    cword=$COMP_CWORD
  fi

  case "$prev" in
    -d|--device)
      COMPREPLY=($(compgen -f -- "$cur"))
      [[ -z "$cur" ]] && COMPREPLY=($(compgen -W "$(ls -d /dev/ttyS* /dev/ttyUSB* /dev/ttyACM* /dev/serial/by-id/* 2>/dev/null)" -- "$cur"))
      return ;;
    --port) COMPREPLY=($(compgen -W "1 2 3 4" -- "$cur")); return ;;
    -s|--speed) COMPREPLY=($(compgen -W "0 1 2 3 4 5 6" -- "$cur")); return ;;
    --timeout) return ;;
    --encoding) COMPREPLY=($(compgen -W "utf-8 cp866" -- "$cur")); return ;;
    --log) COMPREPLY=($(compgen -f -- "$cur")); return ;;
  esac

  # What stands before the word: a subcommand, or a command code (then only fields follow).
  local i word sub="" skip=0
  for ((i = 1; i < cword; i++)); do
    word="${words[i]}"
    if ((skip)); then skip=0; continue; fi
    case "$word" in
      -d|--device|--port|-s|--speed|--timeout|--encoding|--log) skip=1 ;;
      -*) ;;
      *) sub="$word"; break ;;
    esac
  done

  local options="-d --device --port -s --speed --timeout --log --trace --json --encoding -q --quiet --lenient -h --help --version"
  case "$sub" in
    "")
      if [[ "$cur" == -* ]]; then
        COMPREPLY=($(compgen -W "$options" -- "$cur"))
      else
        COMPREPLY=($(compgen -W "run search codes log $(mirtoctl codes 2>/dev/null | cut -d' ' -f1)" -- "$cur"))
      fi ;;
    run|search) COMPREPLY=($(compgen -W "$options" -- "$cur")) ;;
    codes) COMPREPLY=($(compgen -W "--json $(mirtoctl codes 2>/dev/null | cut -d' ' -f1)" -- "$cur")) ;;
    log) COMPREPLY=($(compgen -f -- "$cur")) ;;
    *) ;;  # fields of a command: nothing to offer
  esac
}
complete -F _mirtoctl mirtoctl
