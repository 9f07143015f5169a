/*
 * Card sales from a browser page through the payment agent's HTTP gateway.
 *
 * Every call is one JSONP request:
 *   GET <agent>/?callback=<name>&<request text, URL-encoded as UTF-8>
 * and the agent answers "<name>({'SUC':'00',...})", a script that calls
 * <name> with the reply object (its keys in the agent's order).
 * Plain JavaScript, no library, no build step: copy the file and adapt the
 * parts marked "POS".
 */
(function () {
  'use strict';

  // The agent gives up on a transaction after 600 s; wait a little longer
  // so that its own answer ("OrvantisR Sock Timeout !") still arrives.
  var TRANSACTION_TIMEOUT_MS = 620000;
  var SHORT_TIMEOUT_MS = 15000; // GV, CC, LR, LA, PR: answered at once
  var DEFAULT_AGENT = 'http://127.0.0.1:8090';
  var STORE_AGENT = 'orvantis-web-pos.agent';
  var STORE_CHARSET = 'orvantis-web-pos.charset';
  var STORE_TRANSACTION = 'orvantis-web-pos.transaction';
  var STORE_VAN = 'orvantis-web-pos.van';
  var STORE_TID = 'orvantis-web-pos.tid';

  function $(id) {
    return document.getElementById(id);
  }

  function load(key) {
    try {
      return window.localStorage.getItem(key);
    } catch (e) {
      return null; // storage blocked (private mode, file://): nothing remembered
    }
  }

  function store(key, value) {
    try {
      window.localStorage.setItem(key, value);
    } catch (e) {
      /* nothing remembered */
    }
  }

  // ---- The JSONP call ---------------------------------------------------

  // The agent URL-decodes the query twice: a "%" or "+" meant as itself is
  // encoded once more, everything else (Hangul included) once, as UTF-8.
  function encodeRequest(text) {
    return encodeURIComponent(text.replace(/[%+]/g, encodeURIComponent));
  }

  function agentAddress() {
    var address = $('agent-url').value.trim().replace(/\/+$/, '');
    if (!/^https?:\/\/[^\/?#\s]+$/i.test(address)) {
      throw callError('address', '에이전트 주소를 확인하세요 (예: ' + DEFAULT_AGENT + ') · check the agent address');
    }
    return address;
  }

  function callError(kind, text) {
    var error = new Error(text);
    error.kind = kind; // "timeout", "unreachable", "invalid" or "address"
    return error;
  }

  // Callbacks live under one global object: "posJsonp.c12_1765608000000"
  // is a name the agent accepts (letters, digits, "_", parts joined by ".").
  var callbacks = (window.posJsonp = window.posJsonp || {});
  var callCount = 0;

  /**
   * Sends one request ("REQ=GV", "REQ=D1^00^1004^...") and resolves with the
   * reply object. Rejects with an Error whose `kind` is "timeout" (no answer
   * within timeoutMs), "unreachable" (the script could not be loaded: agent
   * not running, wrong address, request refused) or "invalid" (an answer
   * that is no reply).
   */
  function posCall(requestText, timeoutMs) {
    return new Promise(function (resolve, reject) {
      var address = agentAddress();
      var charset = $('charset').value === 'UTF-8' ? 'utf-8' : 'euc-kr';
      var name = 'c' + ++callCount + '_' + Date.now();
      var script = document.createElement('script');
      var settled = false;
      var timer = setTimeout(function () {
        finish(null, callError('timeout', '응답 없음: ' + Math.round(timeoutMs / 1000) + '초 초과 · no reply in time'));
      }, timeoutMs);

      function finish(reply, error) {
        if (settled) return;
        settled = true;
        clearTimeout(timer);
        // A reply arriving after the time-out still finds a function.
        callbacks[name] = function (late) {
          if (window.console) console.warn('late reply ignored', requestText, late);
        };
        script.onload = script.onerror = null;
        if (script.parentNode) script.parentNode.removeChild(script);
        if (error) reject(error);
        else resolve(reply);
      }

      callbacks[name] = function (reply) {
        finish(reply, null);
      };
      script.onerror = function () {
        finish(null, callError('unreachable', '에이전트에 연결할 수 없습니다 · agent not reachable'));
      };
      // Runs after the script: only an answer that called no callback gets here.
      script.onload = function () {
        finish(null, callError('invalid', '에이전트의 응답이 올바르지 않습니다 · not a reply'));
      };
      // Replies come in EUC-KR unless the agent's CHARSET says otherwise.
      script.charset = charset;
      script.src = address + '/?callback=posJsonp.' + name + '&' + encodeRequest(requestText);
      document.head.appendChild(script);
    });
  }

  // "REQ=" + code + fields 2, 3, ... joined by "^" (missing fields empty).
  function request(code, fields) {
    var last = 1;
    Object.keys(fields).forEach(function (n) {
      last = Math.max(last, Number(n));
    });
    var parts = [code];
    for (var n = 2; n <= last; n++) {
      parts.push(fields[n] === undefined ? '' : String(fields[n]).replace(/\^/g, '').trim());
    }
    return 'REQ=' + parts.join('^');
  }

  // The reply as the agent wrote it: "({'KEY':'VALUE',...})".
  function replyText(reply) {
    var pairs = Object.keys(reply).map(function (key) {
      var value = String(reply[key]).replace(/[\\']/g, '\\$&').replace(/[\x00-\x1f\x7f]/g, function (c) {
        return '\\x' + ('0' + c.charCodeAt(0).toString(16).toUpperCase()).slice(-2);
      });
      return "'" + key + "':'" + value + "'";
    });
    return '({' + pairs.join(',') + '})';
  }

  // ---- Page state ---------------------------------------------------------

  var pending = []; // calls waiting for their answer: {label, started, transaction}
  var lastSale = null; // the last approved sale (D1 reply), for its cancellation
  var ticker = null;

  function setState(state) {
    document.body.dataset.state = state;
  }

  function transactionPending() {
    return pending.some(function (call) {
      return call.transaction;
    });
  }

  function updateControls() {
    var busy = transactionPending();
    $('btn-sale').disabled = busy;
    $('btn-stop').disabled = !busy;
    $('btn-cancel-last').disabled = busy || !lastSale;
    var progress = $('progress');
    if (!pending.length) {
      progress.className = 'progress';
      progress.textContent = '대기 중 · idle';
      return;
    }
    progress.className = 'progress busy';
    progress.textContent = pending
      .map(function (call) {
        var seconds = Math.floor((Date.now() - call.started) / 1000);
        return call.label + ' 응답 대기 중 · waiting ' + seconds + 's';
      })
      .join(' / ');
  }

  function two(n) {
    return ('0' + n).slice(-2);
  }

  // "hhmmss" of now, or "YYMMDDhhmmss" + milliseconds with `full`.
  function timeStamp(full) {
    var d = new Date();
    var time = two(d.getHours()) + two(d.getMinutes()) + two(d.getSeconds());
    if (!full) return time;
    return two(d.getFullYear() % 100) + two(d.getMonth() + 1) + two(d.getDate()) + time +
      ('00' + d.getMilliseconds()).slice(-3);
  }

  function newPosKey() {
    // POS: your own order number goes here.
    $('pos-key').value = '주문-' + timeStamp(false);
  }

  // A transaction number of this page (field 9), kept for "LA" after a reload.
  function newTransactionNumber() {
    var number = 'W' + timeStamp(true);
    store(STORE_TRANSACTION, number);
    return number;
  }

  // Runs one call with the page's state, progress and result display.
  function run(label, requestText, timeoutMs, transaction, retry) {
    var call = { label: label, started: Date.now(), transaction: transaction };
    pending.push(call);
    setState('waiting');
    show('waiting', label + ': 응답 대기 중 · waiting for the reply', transaction ? [
      ['단말기 · Terminal', '카드를 넣고 서명해 주세요 · card and signature on the terminal'],
      ['중지 · Stop', '중지 버튼: 거래 취소 (CC) · the stop button cancels the sale'],
    ] : [], requestText, '');
    updateControls();
    if (!ticker) ticker = setInterval(updateControls, 1000);

    function done() {
      pending.splice(pending.indexOf(call), 1);
      if (!pending.length) {
        clearInterval(ticker);
        ticker = null;
      }
      if (transaction) newPosKey();
    }

    // `retry` may name a second request to send instead of showing a reply.
    function attempt(text) {
      return posCall(text, timeoutMs).then(
        function (reply) {
          var again = retry ? retry(reply) : null;
          if (again) return attempt(again);
          done();
          window.posLastReply = reply;
          rememberSale(reply);
          showReply(label, text, reply);
          if (!pending.length) setState('done');
          updateControls();
          return reply;
        },
        function (error) {
          done();
          window.posLastReply = null;
          showFailure(label, text, error);
          if (!pending.length) setState('failed');
          updateControls();
          return null;
        }
      );
    }
    return attempt(requestText);
  }

  // ---- Showing a reply ----------------------------------------------------

  var MESSAGES = {
    'Allready Working !': '다른 거래가 진행 중입니다',
    'User Cancel !': '거래가 취소되었습니다',
    'Time Out !': '입력 시간이 지났습니다',
    'OrvantisR Sock Timeout !': '에이전트가 답을 주지 않았습니다',
    'No Transaction history': '거래 내역이 없습니다',
    'not Found VAN Info': 'VAN 설정이 없습니다',
    'not Found VAN Info IDX': '이 VAN의 가맹점 설정이 없습니다',
    'Remote Client Can not Connect!': '이 페이지에서는 에이전트를 부를 수 없습니다',
    'Request Cancel': '중지 요청을 보냈습니다',
    'Request Reprint !': '영수증을 다시 출력합니다',
    'This transaction number exists': '이미 쓴 거래 번호입니다',
    'No transaction number': '거래 번호가 없습니다',
    'Check Request Message !': '요청 형식이 잘못되었습니다',
    'Wrong Request Message !': '알 수 없는 요청입니다',
  };

  var CODES = { D1: '신용 승인 (D1)', D2: '승인 취소 (D2)' };

  function won(digits) {
    var n = Number(digits);
    return digits && !isNaN(n) ? n.toLocaleString('ko-KR') + '원' : digits;
  }

  function months(value) {
    return !value || value === '0' || value === '1' ? '일시불' : Number(value) + '개월';
  }

  // "261213041824" -> "2026-12-13 04:18:24"
  function approvalTime(t) {
    if (!/^\d{12}$/.test(t || '')) return t;
    return '20' + t.slice(0, 2) + '-' + t.slice(2, 4) + '-' + t.slice(4, 6) + ' ' + t.slice(6, 8) + ':' +
      t.slice(8, 10) + ':' + t.slice(10, 12);
  }

  function rememberSale(reply) {
    if (reply.RQ01 === 'D1' && reply.RS04 === '0000' && reply.RS09) {
      lastSale = reply;
    } else if (reply.RQ01 === 'D2' && reply.RS04 === '0000' && lastSale && reply.RQ10 === lastSale.RS09) {
      lastSale = null; // cancelled
    } else {
      return;
    }
    $('last-sale').textContent = lastSale
      ? '취소 대상 · to cancel: 승인번호 ' + lastSale.RS09 + ', ' + won(lastSale.RQ07) + ', ' +
        approvalTime(lastSale.RS07)
      : '취소할 승인 없음 · no approved sale';
  }

  function element(tag, className, text) {
    var e = document.createElement(tag);
    if (className) e.className = className;
    if (text !== undefined) e.textContent = text;
    return e;
  }

  function show(kind, title, rows, requestText, raw) {
    var summary = $('summary');
    summary.textContent = '';
    summary.className = 'summary ' + kind;
    summary.appendChild(element('p', 'verdict', title));
    if (rows.length) {
      var list = element('dl');
      rows.forEach(function (row) {
        if (row[1] === undefined || row[1] === '') return;
        list.appendChild(element('dt', '', row[0]));
        list.appendChild(element('dd', '', row[1]));
      });
      summary.appendChild(list);
    }
    $('request').textContent = requestText;
    $('raw').textContent = raw;
  }

  function explain(message) {
    var text = (message || '').trim();
    return MESSAGES[text] ? MESSAGES[text] + ' · ' + text : text;
  }

  function showReply(label, requestText, reply) {
    var raw = replyText(reply);
    var rows = [];
    if (reply.TRN !== undefined) rows.push(['주문 번호 · POS key (TRN)', reply.TRN || '(없음 · none)']);
    if (reply.RS04 !== undefined) {
      var approved = reply.RS04 === '0000';
      var card = [reply.RS12, reply.RQ04].filter(Boolean).join(' ');
      rows.push(
        ['거래 · Type', CODES[reply.RQ01] || reply.RQ01],
        ['응답 코드 · Code', reply.RS04],
        ['메시지 · Message', reply.RS17 || reply.RS16],
        ['승인 번호 · Approval no.', reply.RS09],
        ['카드 · Card', card],
        ['금액 · Amount', won(reply.RQ07)],
        ['할부 · Instalment', months(reply.RQ06)],
        ['거래 일시 · Date', approvalTime(reply.RS07)],
        ['원거래 · Original', reply.RQ10 ? reply.RQ11 + ' / ' + reply.RQ10 : ''],
        ['주문 번호 · POS key', reply.RQ14],
        ['거래 번호 · Transaction no.', reply.RQ15],
        ['VAN · 단말기 ID', [reply.RQ17, reply.RQ02].filter(Boolean).join(' · ')]
      );
      show(approved ? 'ok' : 'refused',
        label + ': ' + (approved ? '승인 · Approved' : '거절 · Refused ' + reply.RS04 + ' ' + (reply.RS17 || reply.RS16 || '')),
        rows, requestText, raw);
      return;
    }
    var message = explain(reply.MSG);
    if (reply.SUC === '00' && reply.VER !== undefined) {
      rows.push(['버전 · Version', reply.VER]);
      show('ok', label + ': 에이전트 연결됨 · Agent OK', rows, requestText, raw);
    } else if (reply.SUC === '00') {
      var cancelled = (reply.MSG || '').trim() === 'User Cancel !';
      show(cancelled ? 'refused' : 'ok', label + ': ' + (message || '완료 · OK'), rows, requestText, raw);
    } else {
      if (/^REQ=LA$/.test(requestText) && (reply.MSG || '').trim() === 'OrvantisR Sock Timeout !') {
        message = '저장된 승인이 없습니다 · no approval stored';
      }
      show('failed', label + ': 실패 · Failed', rows.concat([['메시지 · Message', message]]), requestText, raw);
    }
  }

  function showFailure(label, requestText, error) {
    show('failed', label + ': ' + error.message, [], requestText, '(응답 없음 · no reply)');
  }

  function showInputError(text) {
    show('failed', text, [], '', '');
  }

  // ---- Buttons --------------------------------------------------------------

  // Field 11 (terminal id) with field 26 (VAN code, empty: PEXA) names the
  // agent's VAN row. Without a terminal id the agent picks the row itself
  // (with several VANs it rotates over them and ignores field 26).
  function vanFields(fields) {
    fields[11] = $('tid').value.trim();
    fields[26] = $('van').value.trim().toUpperCase();
    return fields;
  }

  function sale() {
    var amount = $('amount').value.replace(/[,\s원]/g, '');
    if (!/^[1-9]\d{0,9}$/.test(amount)) {
      showInputError('금액을 숫자로 입력하세요 · enter the amount in won');
      return;
    }
    // Fields: 2 sub-type, 3 amount, 4 instalment, 8 POS key (echoed as RQ14),
    // 9 transaction number, 10 option flags (3rd "Y": the reply is kept under
    // field 9 for "LA^<number>"), 11 terminal id, 26 VAN code.
    run('결제 · Sale', request('D1', vanFields({
      2: '00',
      3: amount,
      4: $('months').value,
      8: $('pos-key').value,
      9: newTransactionNumber(),
      10: 'NNY',
    })), TRANSACTION_TIMEOUT_MS, true);
  }

  function cancelLast() {
    if (!lastSale) return;
    var sale = lastSale;
    // The sale's own values: 5 approval date (YYMMDD of RS07), 6 approval
    // number (RS09); 11 the terminal id and 26 the VAN that approved it.
    function cancelRequest(withTerminal) {
      return request('D2', {
        2: sale.RQ08 || '00',
        3: sale.RQ07,
        4: sale.RQ06,
        5: (sale.RS07 || '').slice(0, 6),
        6: sale.RS09,
        8: $('pos-key').value,
        9: newTransactionNumber(),
        10: 'NNY',
        11: withTerminal ? sale.RQ02 : '',
        26: withTerminal ? sale.RQ17 : '',
      });
    }
    // An agent with several VANs (MULTI_YN Y) needs the terminal that
    // approved the sale. An agent with one VAN takes its only row and refuses
    // a plain terminal id with "not Found VAN Info " before it asks the
    // terminal or the VAN, so the cancellation is then sent once more without it.
    run('승인 취소 · Cancel', cancelRequest(true), TRANSACTION_TIMEOUT_MS, true, function (reply) {
      return reply.SUC === '01' && reply.MSG === 'not Found VAN Info ' && sale.RQ02 ? cancelRequest(false) : null;
    });
  }

  function lastApproval() {
    // The page's last transaction number finds its reply even after the
    // page was reloaded; without one, the agent's last approval.
    var number = load(STORE_TRANSACTION);
    run('마지막 승인 · LA', number ? 'REQ=LA^' + number : 'REQ=LA', SHORT_TIMEOUT_MS, false);
  }

  function init() {
    var query = new URLSearchParams(window.location.search);
    var agent = query.get('agent');
    if (agent) store(STORE_AGENT, agent);
    $('agent-url').value = agent || load(STORE_AGENT) || DEFAULT_AGENT;
    $('agent-url').addEventListener('change', function () {
      store(STORE_AGENT, $('agent-url').value.trim());
    });

    var charset = (query.get('charset') || load(STORE_CHARSET) || '').toUpperCase().replace('_', '-');
    $('charset').value = charset === 'UTF-8' || charset === 'UTF8' ? 'UTF-8' : 'EUC-KR';
    if (query.get('charset')) store(STORE_CHARSET, $('charset').value);
    $('charset').addEventListener('change', function () {
      store(STORE_CHARSET, $('charset').value);
    });

    [['van', STORE_VAN], ['tid', STORE_TID]].forEach(function (setting) {
      $(setting[0]).value = load(setting[1]) || '';
      $(setting[0]).addEventListener('change', function () {
        store(setting[1], $(setting[0]).value.trim());
      });
    });

    newPosKey();
    $('btn-check').addEventListener('click', function () {
      run('연결 확인 · GV', 'REQ=GV', SHORT_TIMEOUT_MS, false);
    });
    $('btn-sale').addEventListener('click', sale);
    $('btn-cancel-last').addEventListener('click', cancelLast);
    $('btn-stop').addEventListener('click', function () {
      // Real-time command: answered at once while the sale waits; the sale
      // itself then ends with "User Cancel !".
      run('중지 · Stop', 'REQ=CC', SHORT_TIMEOUT_MS, false);
    });
    $('btn-last-result').addEventListener('click', function () {
      run('마지막 결과 · LR', 'REQ=LR', SHORT_TIMEOUT_MS, false);
    });
    $('btn-last-approval').addEventListener('click', lastApproval);
    $('btn-reprint').addEventListener('click', function () {
      run('재출력 · PR', 'REQ=PR', SHORT_TIMEOUT_MS, false);
    });
    updateControls();
  }

  window.posCall = posCall;
  window.posLastReply = null;
  init();
  setState('idle');
})();
